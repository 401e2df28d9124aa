# The include layering check, run on small trees: each upward include, in
# every spelling the preprocessor accepts, must stop the configure step, and a
# tree that keeps to its layers must pass. So must a statement naming a table
# outside the folders that own it, however its text is split, a schema file
# creating a table without an owner, and code outside cascade naming one of
# the record layer's statement texts or the functions there that build one.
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

# name | file | its text | the problem the check must name (empty: passes) |
# another file of the tree as path=text (optional)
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
  "sql_read|quarrow/mcp/j.cpp|auto k = \"SELECT id FROM worksheet_rows WHERE id = ?1\"|quarrow/mcp/j.cpp names table worksheet_rows in SQL outside its owners (cascade/record_ops)"
  "sql_write|shell/k.cpp|auto k = \"UPDATE worksheets SET name = ?1\"|shell/k.cpp names table worksheets in SQL outside its owners (cascade/record_ops)"
  "sql_split|cascade/verbs/l.cpp|auto k = \"SELECT raw FROM \"\n    \"worksheet_cells WHERE rowid = ?1\"|cascade/verbs/l.cpp names table worksheet_cells in SQL outside its owners (cascade/record_ops)"
  "sql_quoted|quarrow/db/m.cpp|auto k = \"INSERT INTO \\\"worksheet_columns\\\" (id) VALUES (?1)\"|quarrow/db/m.cpp names table worksheet_columns in SQL outside its owners (cascade/record_ops)"
  "sql_migration|quarrow/db/n.cpp|auto k = \"SELECT 1 FROM pragma_table_info('worksheet_rows') WHERE name='x'\"|quarrow/db/n.cpp names table worksheet_rows in SQL outside its owners (cascade/record_ops)"
  "sql_lowercase|quarrow/mcp/j2.cpp|auto k = \"select id from worksheet_rows where id = ?1\"|quarrow/mcp/j2.cpp names table worksheet_rows in SQL outside its owners (cascade/record_ops)"
  "sql_update_or|shell/k2.cpp|auto k = \"UPDATE OR REPLACE worksheets SET name = ?1\"|shell/k2.cpp names table worksheets in SQL outside its owners (cascade/record_ops)"
  "sql_schema|quarrow/db/m2.cpp|auto k = \"DELETE FROM main.worksheet_cells WHERE rowid = ?1\"|quarrow/db/m2.cpp names table worksheet_cells in SQL outside its owners (cascade/record_ops)"
  "sql_comma_join|quarrow/db/sources/t2.cpp|auto k = \"SELECT s.id FROM sources s, worksheet_cells c WHERE c.rowid = ?1\"|quarrow/db/sources/t2.cpp names table worksheet_cells in SQL outside its owners (cascade/record_ops)"
  "sql_comma_list|quarrow/db/sources/t3.cpp|auto k = \"SELECT 1 FROM sources, versions, worksheet_rows\"|quarrow/db/sources/t3.cpp names table worksheet_rows in SQL outside its owners (cascade/record_ops)"
  "sql_prose|quarrow/mcp/p2.cpp|// the totals come from worksheets and update sources as the user types\nauto m = \"copied from worksheets.read\"\nauto n = \"cells are projected from markups and cannot be edited\"|"
  "sql_home|cascade/record_ops/o.cpp|auto k = \"DELETE FROM worksheet_cells WHERE rowid = ?1\"|"
  "sql_not_sql|quarrow/mcp/p.cpp|// rows come back from worksheets.read\nauto k = \"worksheet_rows.source is not a known row source\"\nauto t = \"worksheet_rows_add verb error: \"\nauto u = \"SELECT 1 FROM worksheet_rows_extra\"|"
  "store_elsewhere|quarrow/commands/q.cpp|auto k = \"SELECT path FROM sources WHERE id = ?1\"|quarrow/commands/q.cpp names table sources in SQL outside its owners (quarrow/db/sources)"
  "store_quoted|quarrow/state/r.cpp|auto k = \"SELECT 1 FROM pragma_table_info('markups')\"|quarrow/state/r.cpp names table markups in SQL outside its owners (quarrow/db/documents, cascade/record_ops)"
  "store_sibling|quarrow/db/fields/s.cpp|auto k = \"SELECT fields FROM markups WHERE id = ?1\"|quarrow/db/fields/s.cpp names table markups in SQL outside its owners (quarrow/db/documents, cascade/record_ops)"
  "store_home|quarrow/db/sources/t.cpp|auto k = \"UPDATE sources SET label = ?1\"|"
  "store_joined|quarrow/db/fields/u.cpp|auto k = \"UPDATE versions SET fields = ?1 WHERE content_hash = ?2\"|"
  "schema_unowned|quarrow/db/schema_sql.cpp|auto k = \"CREATE TABLE IF NOT EXISTS sources (id TEXT)\\nCREATE TABLE IF NOT EXISTS mystery (id TEXT)\"|quarrow/db/schema_sql.cpp creates table mystery, which has no row in QW_TABLE_OWNERS"
  "record_text|quarrow/mcp/v.cpp|auto k = conn.prepare_cached(cell_table::kFooSql)|quarrow/mcp/v.cpp names the record layer's statement text kFooSql: call its typed function instead|cascade/record_ops/foo.hpp=inline constexpr std::string_view kFooSql = \"SELECT 1\""
  "record_text_extern|quarrow/mcp/v2.cpp|auto k = conn.prepare_cached(cell_table::kBarSql)|quarrow/mcp/v2.cpp names the record layer's statement text kBarSql: call its typed function instead|cascade/record_ops/bar.hpp=extern const std::string_view kBarSql"
  "record_text_prefix|quarrow/mcp/w.cpp|auto k = kFooSqlish + xkFooSql||cascade/record_ops/foo.hpp=inline constexpr std::string_view kFooSql = \"SELECT 1\""
  "record_text_inside|cascade/solver/x.cpp|auto k = conn.prepare_cached(cell_table::kFooSql)||cascade/record_ops/foo.hpp=inline constexpr std::string_view kFooSql = \"SELECT 1\""
  "record_builder|quarrow/spreadsheet/y.cpp|auto t = cell_table::foo_sql(k, std::nullopt)|quarrow/spreadsheet/y.cpp names the record layer's statement text foo_sql: call its typed function instead|cascade/record_ops/foo.hpp=[[nodiscard]] std::string foo_sql(std::size_t rows, std::optional<std::size_t> cols)"
  "record_builder_view|quarrow/mcp/y.cpp|auto t = conn.prepare(foo_sql (true))|quarrow/mcp/y.cpp names the record layer's statement text foo_sql: call its typed function instead|cascade/record_ops/foo.hpp=std::string_view\nfoo_sql(bool lower)"
  "record_builder_prefix|quarrow/mcp/z.cpp|auto k = foo_sqlite(1) + xfoo_sql(2)||cascade/record_ops/foo.hpp=std::string foo_sql(int n)"
  "record_builder_inside|cascade/solver/z.cpp|auto k = conn.prepare(foo_sql(1))||cascade/record_ops/foo.hpp=std::string foo_sql(int n)"
  "record_builder_elsewhere|quarrow/mcp/z.cpp|auto k = bar_sql()||quarrow/db/bar.hpp=const std::string& bar_sql()")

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
  set(extra "")
  if(n GREATER 4)
    list(GET parts 4 extra)
  endif()
  string(REPLACE "\\n" "\n" text "${text}")
  string(REPLACE "\\t" "\t" text "${text}")
  set(tree ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  # A clean neighbour in every tree, so each refusal is the bad line's alone.
  file(WRITE ${tree}/base/clean.hpp "#pragma once\n#include \"base/other.hpp\"\n#include <vector>\n")
  file(WRITE ${tree}/${file} "${text}\n")
  if(extra MATCHES "^([^=]+)=(.*)$")
    file(WRITE ${tree}/${CMAKE_MATCH_1} "${CMAKE_MATCH_2}\n")
  endif()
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
