# The include layering check, run on small trees: each upward include, in
# every spelling the preprocessor accepts, must stop the configure step, and a
# tree that keeps to its layers must pass. So must a statement naming the
# worksheet tables outside their record layer, however its text is split.
#
#   cmake -DQW_SOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P layers_test.cmake
#
# Run with ROOT set, the script checks that one tree (the child step).
cmake_minimum_required(VERSION 3.25)

if(DEFINED ROOT)
  include(${QW_SOURCE_DIR}/cmake/layers.cmake)
  qw_check_layers(ROOT ${ROOT})
  return()
endif()

# name | file | its text | the problem the check must name (empty: passes)
set(cases
  "angle|base/a.hpp|#include <quarrow/state/app_state.hpp>|base/a.hpp includes quarrow/state/app_state.hpp, above its layer"
  "indented|base/b.cpp|  #include \"cascade/lang/expr.hpp\"|base/b.cpp includes cascade/lang/expr.hpp, above its layer"
  "spaced|cascade/lang/c.hpp|# include \"quarrow/error.hpp\"|cascade/lang/c.hpp includes quarrow/error.hpp, above its layer"
  "tabbed|cascade/eval/d.cpp|\t#\tinclude\t<shell/app.hpp>|cascade/eval/d.cpp includes shell/app.hpp, above its layer"
  "fields_to_worksheets|quarrow/db/fields/e.cpp|#include \"quarrow/db/worksheets/rows.hpp\"|quarrow/db/fields/e.cpp includes quarrow/db/worksheets/rows.hpp, above its layer"
  "documents_to_worksheets|quarrow/db/documents/f.cpp|#include \"quarrow/db/worksheets/rows.hpp\"|quarrow/db/documents/f.cpp includes quarrow/db/worksheets/rows.hpp, above its layer"
  "base_to_json|base/h.cpp|#include \"base/json/value.hpp\"|base/h.cpp includes base/json/value.hpp, above its layer"
  "db_to_fields|quarrow/db/i.cpp|#include \"quarrow/db/fields/field_scope.hpp\"|quarrow/db/i.cpp includes quarrow/db/fields/field_scope.hpp, above its layer"
  "downward|quarrow/db/worksheets/g.cpp|#include \"quarrow/db/fields/field_scope.hpp\"\n#include <string>\n#include <fmt/core.h>\n// #include \"shell/app.hpp\"|"
  "sql_read|quarrow/mcp/j.cpp|auto k = \"SELECT id FROM worksheet_rows WHERE id = ?1\"|quarrow/mcp/j.cpp names the worksheet tables in SQL outside cascade/record_ops"
  "sql_write|shell/k.cpp|auto k = \"UPDATE worksheets SET name = ?1\"|shell/k.cpp names the worksheet tables in SQL outside cascade/record_ops"
  "sql_split|cascade/verbs/l.cpp|auto k = \"SELECT raw FROM \"\n    \"worksheet_cells WHERE rowid = ?1\"|cascade/verbs/l.cpp names the worksheet tables in SQL outside cascade/record_ops"
  "sql_quoted|quarrow/db/m.cpp|auto k = \"INSERT INTO \\\"worksheet_columns\\\" (id) VALUES (?1)\"|quarrow/db/m.cpp names the worksheet tables in SQL outside cascade/record_ops"
  "sql_migration|quarrow/db/n.cpp|auto k = \"SELECT 1 FROM pragma_table_info('worksheet_rows') WHERE name='x'\"|quarrow/db/n.cpp names the worksheet tables in SQL outside cascade/record_ops"
  "sql_home|cascade/record_ops/o.cpp|auto k = \"DELETE FROM worksheet_cells WHERE rowid = ?1\"|"
  "sql_not_sql|quarrow/mcp/p.cpp|// rows come back from worksheets.read\nauto k = \"worksheet_rows.source is not a known row source\"\nauto t = \"worksheet_rows_add verb error: \"\nauto u = \"SELECT 1 FROM worksheet_rows_extra\"|")

set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 text)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 3)
    list(GET parts 3 want)
  endif()
  string(REPLACE "\\n" "\n" text "${text}")
  string(REPLACE "\\t" "\t" text "${text}")
  set(tree ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  # A clean neighbour in every tree, so each refusal is the bad line's alone.
  file(WRITE ${tree}/base/clean.hpp "#pragma once\n#include \"base/other.hpp\"\n#include <vector>\n")
  file(WRITE ${tree}/${file} "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DQW_SOURCE_DIR=${QW_SOURCE_DIR} -DROOT=${tree} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: refused a tree that keeps to its layers:\n${err}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: passed, want the refusal \"${want}\"")
  else()
    string(FIND "${err}" "${want}" at)
    if(at EQUAL -1)
      list(APPEND failures "${name}: refused without naming \"${want}\":\n${err}")
    endif()
    string(FIND "${err}" "clean.hpp" at)
    if(NOT at EQUAL -1)
      list(APPEND failures "${name}: also refused the clean header:\n${err}")
    endif()
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
