/*
 * Holds the worksheet DDL as two SQL texts: first the tables with the cell indexes, then the
 * remaining indexes and the name trigger, which need those tables. Since each statement is skipped
 * when its object exists, editing a definition here changes new databases only; a column added to
 * a table also needs an entry in kWorksheetLegacyColumns to reach older files. The cascades take
 * effect only while SQLite's foreign-key enforcement is on for the connection.
 */
#include "cascade/record_ops/worksheet_schema.hpp"

namespace qw::cascade::record_ops {

// A markup row must be linked and carry exactly one of markup_id and session_id; a user row
// carries no session_id and is either linked with a markup_id or has neither. The row CHECK
// compares link_mode with IS because a CHECK passes on NULL: with '=', a markup row whose
// link_mode is NULL could slip through. The partial cell indexes serve only queries whose WHERE
// implies the index's own condition, so those expressions and the queries that rely on them must
// change together.
const std::string_view kWorksheetTablesSql = R"SQL(CREATE TABLE IF NOT EXISTS worksheets (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    kind            TEXT NOT NULL CHECK (kind IN ('live', 'custom')),
    content_hash    TEXT,
    is_lookup_table INTEGER NOT NULL DEFAULT 0,
    tree_order      INTEGER,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL,
    generation      INTEGER NOT NULL DEFAULT 0,
    CHECK (kind != 'live' OR content_hash IS NOT NULL)
);

CREATE TABLE IF NOT EXISTS worksheet_columns (
    id              TEXT PRIMARY KEY,
    worksheet_id    TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    label           TEXT,
    source          TEXT NOT NULL DEFAULT '{"kind":"user"}',
    default_formula TEXT,
    is_key          INTEGER NOT NULL DEFAULT 0,
    format          TEXT,
    decimals        INTEGER,
    position        INTEGER NOT NULL,
    width_px        INTEGER,
    wrap_mode       TEXT NOT NULL DEFAULT 'nowrap' CHECK (wrap_mode IN ('nowrap', 'wrap'))
);

CREATE TABLE IF NOT EXISTS worksheet_rows (
    id           TEXT PRIMARY KEY,
    worksheet_id TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    markup_id    TEXT,
    session_id   TEXT,
    link_mode    TEXT,
    source       TEXT NOT NULL DEFAULT 'user' CHECK (source IN ('user', 'engine.markup')),
    position     INTEGER NOT NULL,
    cell_format  TEXT,
    height_px    INTEGER,
    CHECK (
        (source = 'engine.markup'
            AND link_mode IS 'linked'
            AND ((markup_id IS NOT NULL) <> (session_id IS NOT NULL)))
        OR
        (source = 'user'
            AND session_id IS NULL
            AND ((link_mode IS 'linked' AND markup_id IS NOT NULL)
                 OR (link_mode IS NULL AND markup_id IS NULL)))
    )
);

CREATE TABLE IF NOT EXISTS worksheet_cells (
    worksheet_id TEXT NOT NULL REFERENCES worksheets(id) ON DELETE CASCADE,
    row_id       TEXT NOT NULL REFERENCES worksheet_rows(id) ON DELETE CASCADE,
    col_id       TEXT NOT NULL REFERENCES worksheet_columns(id) ON DELETE CASCADE,
    raw          TEXT NOT NULL,
    ast_blob     BLOB,
    PRIMARY KEY (worksheet_id, row_id, col_id)
);
CREATE INDEX IF NOT EXISTS idx_cells_by_col_row ON worksheet_cells(worksheet_id, col_id, row_id);
CREATE INDEX IF NOT EXISTS idx_cells_by_row ON worksheet_cells(row_id);
-- The few cells whose trees keep a position past their sheet's end, looked
-- for whenever a sheet grows: without it every growth reads every tree.
CREATE INDEX IF NOT EXISTS idx_cells_unbound ON worksheet_cells(worksheet_id)
    WHERE instr(ast_blob, CAST('{"Unbound":' AS BLOB)) > 0;
-- Likewise the few whose trees name a column of their own sheet by a label
-- no column bore, looked for whenever a column is added or renamed.
CREATE INDEX IF NOT EXISTS idx_cells_unlabelled ON worksheet_cells(worksheet_id)
    WHERE instr(ast_blob, CAST('"col_id":null' AS BLOB)) > 0;
-- The few formulas kept without a tree (most often one naming a sheet that
-- does not exist yet), looked for whenever a sheet is made or renamed.
CREATE INDEX IF NOT EXISTS idx_cells_untreed ON worksheet_cells(worksheet_id)
    WHERE ast_blob IS NULL AND substr(raw, 1, 1) = '=';

)SQL";

// Custom names are unique whatever their ASCII case, so Rates and RATES clash, while live sheets
// are told apart by content_hash and may share a name. A partial unique index cannot compare
// custom sheets with other kinds, hence the trigger. Its abort text must stay equal to
// kCustomNameTriggerMessage, and its name to kCustomNameTrigger. The lookup inside it can use the
// index above only while both spell UPPER(name) and the kind condition alike. Rows with no
// markup_id or session_id are left out of those two indexes.
const std::string_view kWorksheetIndexesSql =
    R"SQL(CREATE INDEX IF NOT EXISTS idx_wc_worksheet ON worksheet_columns(worksheet_id);
CREATE INDEX IF NOT EXISTS idx_wr_worksheet ON worksheet_rows(worksheet_id);
CREATE INDEX IF NOT EXISTS idx_wr_worksheet_source ON worksheet_rows(worksheet_id, source);
CREATE INDEX IF NOT EXISTS idx_wr_markup_id ON worksheet_rows(markup_id) WHERE markup_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_wr_session_id ON worksheet_rows(session_id) WHERE session_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_worksheets_name_canon ON worksheets(UPPER(name)) WHERE kind = 'custom';
CREATE UNIQUE INDEX IF NOT EXISTS idx_worksheets_live_content_hash ON worksheets(content_hash) WHERE kind = 'live';
-- The trigger below looks for a sheet of another kind by its upper-cased
-- name on every insert: without this it reads every sheet, and a change set
-- creating many sheets costs the square of their number.
CREATE INDEX IF NOT EXISTS idx_worksheets_name_not_custom ON worksheets(UPPER(name)) WHERE kind != 'custom';
CREATE TRIGGER IF NOT EXISTS trg_worksheets_custom_name_global_unique
BEFORE INSERT ON worksheets
WHEN NEW.kind = 'custom'
BEGIN
    SELECT RAISE(ABORT, 'UNIQUE constraint failed: trg_worksheets_custom_name_global_unique')
    WHERE EXISTS (
        SELECT 1 FROM worksheets
        WHERE id != NEW.id
          AND kind != 'custom'
          AND UPPER(name) = UPPER(NEW.name)
    );
END;

)SQL";

}  // namespace qw::cascade::record_ops
