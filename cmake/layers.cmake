# Which folders each source folder may include from. Libraries stack upward
# (base, then cascade, then quarrow); inside them a folder sees only the ones
# below it. The configure step reads every #include and stops at the first
# that reaches upward, so a misplaced dependency fails before anything builds.
#
# An entry "x/*" admits x and everything under it; a plain entry admits that
# one folder; the first entry that matches a folder is its rule. A folder
# missing from the table is refused too: say where a new folder sits when
# adding it. No two folders see each other: base sits below its json and csv
# folders, and db/ below its stores, which stack as fields, documents,
# worksheets, so none of them reaches back into one that uses it; db/project
# creates a project over the stores it seeds.
#
# Every spelling of an include counts: quotes or angle brackets (an angle
# include naming one of our folders is ours), "#" indented or followed by
# blanks.
set(QW_LAYERS
  "base:base"
  "base/json:base base/json"
  "base/csv:base base/json base/csv"
  "base/bindings:base base/json base/bindings"
  "cascade/lang:base/* cascade/lang"
  "cascade/engine:base/* cascade/lang cascade/engine"
  "cascade/eval:base/* cascade/lang cascade/engine cascade/eval"
  "cascade/solver:base/* cascade/lang cascade/engine cascade/eval cascade/record_ops cascade/solver"
  "cascade/xlsx:base/* cascade/lang cascade/engine cascade/eval cascade/xlsx"
  "cascade/record_ops:base/* cascade/lang cascade/engine cascade/record_ops"
  "cascade/verbs:base/* cascade/lang cascade/engine cascade/record_ops cascade/verbs"
  "quarrow:base/* cascade/* quarrow"
  "quarrow/types:base/* cascade/* quarrow quarrow/types"
  "quarrow/db:base/* cascade/* quarrow quarrow/types quarrow/db"
  "quarrow/db/fields:base/* cascade/* quarrow quarrow/types quarrow/db quarrow/db/fields"
  "quarrow/db/documents:base/* cascade/* quarrow quarrow/types quarrow/db quarrow/db/fields quarrow/db/documents"
  "quarrow/db/worksheets:base/* cascade/* quarrow quarrow/types quarrow/db quarrow/db/fields quarrow/db/documents quarrow/db/worksheets"
  "quarrow/db/sources:base/* cascade/* quarrow quarrow/types quarrow/db quarrow/db/sources"
  "quarrow/db/project:base/* cascade/* quarrow quarrow/types quarrow/db quarrow/db/fields quarrow/db/project"
  "quarrow/db/*:base/* cascade/* quarrow quarrow/types quarrow/db/*"
  "quarrow/state:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state"
  "quarrow/spreadsheet:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet"
  "quarrow/commands:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet quarrow/commands"
  "quarrow/watch:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet quarrow/commands quarrow/watch"
  "quarrow/dispatch:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet quarrow/commands quarrow/watch quarrow/mcp_render quarrow/mcp_render/server quarrow/dispatch"
  "quarrow/mcp_render:base/* quarrow quarrow/mcp_render"
  "quarrow/mcp_render/server:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/mcp_render quarrow/mcp_render/server"
  "quarrow/bindings:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet quarrow/commands quarrow/dispatch quarrow/bindings"
  "quarrow/mcp:base/* cascade/* quarrow quarrow/types quarrow/db/* quarrow/state quarrow/spreadsheet quarrow/commands quarrow/mcp_render quarrow/mcp"
  "shell:base/* cascade/* quarrow/* shell")

# Headers a lower folder still takes from above, each with the folder that
# takes it. Keep this list short and shrinking.
set(QW_LAYER_EXCEPTIONS)

# SQL on the worksheet tables lives in their record layer, cascade/record_ops;
# every other file calls its typed readers and writers. The check reads every
# source for a statement naming one of the four tables: after FROM, INTO,
# UPDATE, JOIN or TABLE (also across the break between two adjacent string
# literals), or quoted as a name ('worksheet_rows'). Files still outside it,
# each with why; keep this list short and shrinking. An entry whose file no
# longer names the tables fails the check too, so the list cannot go stale.
set(QW_WORKSHEET_SQL_HOME "cascade/record_ops")
set(QW_WORKSHEET_SQL_EXCEPTIONS
  "cascade/engine/sheet_shape.hpp|the sheet-shape reader sits below the record layer, which reads shapes through it"
  "cascade/engine/sheet_shape.cpp|the sheet-shape reader sits below the record layer, which reads shapes through it")

function(qw_layer_admits pattern folder out)
  if(pattern MATCHES "^(.*)/\\*$")
    set(root "${CMAKE_MATCH_1}")
    if(folder STREQUAL root OR folder MATCHES "^${root}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  elseif(folder STREQUAL pattern)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# qw_checked_tree([ROOT dir]): in the calling check, `root` is the tree to
# read (the project's source folder by default) and `depends` the glob option.
macro(qw_checked_tree)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  set(root "${PROJECT_SOURCE_DIR}")
  if(ARG_ROOT)
    set(root "${ARG_ROOT}")
  endif()
  # A script (the layer check's own test) cannot ask to re-glob at build time.
  set(depends CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(depends "")
  endif()
endmacro()

# qw_check_layers([ROOT dir]): checks the tree at `dir` (the project's source
# folder by default); stops the configure step on the first problems.
function(qw_check_layers)
  qw_checked_tree(${ARGN})
  set(problems "")
  foreach(top base cascade quarrow shell)
    file(GLOB_RECURSE files ${depends}
      RELATIVE ${root} ${root}/${top}/*.cpp ${root}/${top}/*.hpp)
    foreach(file IN LISTS files)
      get_filename_component(folder "${file}" DIRECTORY)
      set(allowed "")
      set(found FALSE)
      foreach(rule IN LISTS QW_LAYERS)
        string(REGEX MATCH "^([^:]+):(.*)$" _ "${rule}")
        qw_layer_admits("${CMAKE_MATCH_1}" "${folder}" hit)
        if(hit)
          string(REPLACE " " ";" allowed "${CMAKE_MATCH_2}")
          set(found TRUE)
          break()
        endif()
      endforeach()
      if(NOT found)
        list(APPEND problems "${file}: folder ${folder} has no entry in cmake/layers.cmake")
        continue()
      endif()
      file(STRINGS ${root}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS includes)
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
          set(header "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<((base|cascade|quarrow|shell|apps|tests)/[^>]+)>")
          set(header "${CMAKE_MATCH_1}")
        else()
          continue()  # a system or library header
        endif()
        get_filename_component(header_folder "${header}" DIRECTORY)
        set(ok FALSE)
        foreach(pattern IN LISTS allowed)
          qw_layer_admits("${pattern}" "${header_folder}" hit)
          if(hit)
            set(ok TRUE)
            break()
          endif()
        endforeach()
        if(NOT ok AND "${folder}:${header}" IN_LIST QW_LAYER_EXCEPTIONS)
          set(ok TRUE)
        endif()
        if(NOT ok)
          list(APPEND problems "${file} includes ${header}, above its layer")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "Include layering:\n  ${text}")
  endif()
  qw_check_worksheet_sql(ROOT ${root})
endfunction()

# qw_check_worksheet_sql([ROOT dir]): stops the configure step when a file
# outside the worksheet tables' record layer (and its listed exceptions)
# names one of those tables in SQL.
function(qw_check_worksheet_sql)
  qw_checked_tree(${ARGN})
  set(tables "(worksheets|worksheet_columns|worksheet_rows|worksheet_cells)([^A-Za-z0-9_]|$)")
  # Blanks, an escaped line break, or the end of one literal and the start of the next.
  set(gap "([ \t\r\n]|\\\\n|\"[ \t\r\n]*\")+")
  set(statement "(FROM|INTO|UPDATE|JOIN|TABLE)${gap}(\\\\?\"|`|\\[)?${tables}")
  set(quoted "'(worksheets|worksheet_columns|worksheet_rows|worksheet_cells)'")
  set(excepted "")
  foreach(entry IN LISTS QW_WORKSHEET_SQL_EXCEPTIONS)
    string(REGEX MATCH "^([^|]+)\\|" _ "${entry}")
    list(APPEND excepted "${CMAKE_MATCH_1}")
  endforeach()
  set(problems "")
  foreach(top base cascade quarrow shell apps tools)
    file(GLOB_RECURSE files ${depends}
      RELATIVE ${root} ${root}/${top}/*.cpp ${root}/${top}/*.hpp ${root}/${top}/*.h ${root}/${top}/*.cc)
    foreach(file IN LISTS files)
      if(file MATCHES "^${QW_WORKSHEET_SQL_HOME}/")
        continue()
      endif()
      file(READ ${root}/${file} text)
      set(names FALSE)
      if(text MATCHES "${statement}" OR text MATCHES "${quoted}")
        set(names TRUE)
      endif()
      if(file IN_LIST excepted)
        if(NOT names)
          list(APPEND problems
            "${file} no longer names the worksheet tables in SQL: take it off QW_WORKSHEET_SQL_EXCEPTIONS")
        endif()
      elseif(names)
        list(APPEND problems "${file} names the worksheet tables in SQL outside ${QW_WORKSHEET_SQL_HOME}")
      endif()
    endforeach()
  endforeach()
  if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "Worksheet SQL:\n  ${text}")
  endif()
endfunction()
