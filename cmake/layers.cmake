# Which folders each source folder may include from. Libraries stack upward
# (base, then cascade, then quarrow); inside them a folder sees only the ones
# below it. The configure step reads every #include and stops at the first
# that reaches upward, so a misplaced dependency fails before anything builds.
#
# An entry "x/*" admits x and everything under it; a plain entry admits that
# one folder. A folder missing from the table is refused too: say where a new
# folder sits when adding it.
set(QW_LAYERS
  "base/*:base/*"
  "cascade/lang:base/* cascade/lang"
  "cascade/engine:base/* cascade/lang cascade/engine"
  "cascade/eval:base/* cascade/lang cascade/engine cascade/eval"
  "cascade/solver:base/* cascade/lang cascade/engine cascade/eval cascade/solver"
  "cascade/xlsx:base/* cascade/lang cascade/engine cascade/eval cascade/xlsx"
  "cascade/record_ops:base/* cascade/lang cascade/engine cascade/record_ops"
  "cascade/verbs:base/* cascade/lang cascade/engine cascade/record_ops cascade/verbs"
  "quarrow:base/* cascade/* quarrow"
  "quarrow/types:base/* cascade/* quarrow quarrow/types"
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

function(qw_check_layers)
  set(problems "")
  foreach(top base cascade quarrow shell)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${top}/*.cpp ${PROJECT_SOURCE_DIR}/${top}/*.hpp)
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
      file(STRINGS ${PROJECT_SOURCE_DIR}/${file} includes REGEX "^#include \"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
        set(header "${CMAKE_MATCH_1}")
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
endfunction()
