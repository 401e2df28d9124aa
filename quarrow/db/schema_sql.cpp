#include "quarrow/db/schema_sql.hpp"

namespace qw::app::db {

const std::string_view kSchemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS project (
    key   TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE IF NOT EXISTS sources (
    id          TEXT PRIMARY KEY,
    kind        TEXT NOT NULL CHECK (kind IN ('folder', 'file')),
    path        TEXT NOT NULL UNIQUE,
    label       TEXT,
    recursive   INTEGER NOT NULL DEFAULT 1,
    added_at    TEXT NOT NULL,
    watch_state TEXT NOT NULL DEFAULT 'watching'
                CHECK (watch_state IN ('watching','paused','errored'))
);

CREATE TABLE IF NOT EXISTS documents (
    id           TEXT PRIMARY KEY,
    display_name TEXT,
    fields       TEXT
);

CREATE TABLE IF NOT EXISTS versions (
    content_hash TEXT PRIMARY KEY,
    document_id  TEXT NOT NULL REFERENCES documents(id),
    position     INTEGER,
    page_count   INTEGER,
    created_at   TEXT NOT NULL,
    fields       TEXT
);

CREATE TABLE IF NOT EXISTS file_paths (
    content_hash TEXT PRIMARY KEY REFERENCES versions(content_hash),
    paths        TEXT NOT NULL DEFAULT '[]',
    status       TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing'))
);

CREATE TABLE IF NOT EXISTS page_dimensions (
    content_hash TEXT NOT NULL REFERENCES versions(content_hash),
    page         INTEGER NOT NULL,
    w_pt         REAL NOT NULL,
    h_pt         REAL NOT NULL,
    PRIMARY KEY (content_hash, page)
);

CREATE TABLE IF NOT EXISTS ignored_paths (
    id            INTEGER PRIMARY KEY,
    source_id     TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    kind          TEXT NOT NULL CHECK (kind IN ('file','folder')),
    created_at    INTEGER NOT NULL,
    UNIQUE (source_id, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_ignored_paths_source ON ignored_paths(source_id);

CREATE TABLE IF NOT EXISTS hidden_folders (
    id            INTEGER PRIMARY KEY,
    source_id     TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    created_at    INTEGER NOT NULL,
    UNIQUE (source_id, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_hidden_folders_source ON hidden_folders(source_id);

CREATE INDEX IF NOT EXISTS idx_versions_document ON versions(document_id);

CREATE TABLE IF NOT EXISTS markups (
    id                    TEXT PRIMARY KEY,
    content_hash          TEXT NOT NULL REFERENCES versions(content_hash),
    page                  INTEGER NOT NULL,
    type                  TEXT NOT NULL,
    data                  TEXT NOT NULL DEFAULT '{}',
    quantity              REAL,
    unit                  TEXT,
    markup_height         REAL,
    markup_wall_thickness REAL,
    created_at            TEXT NOT NULL,
    updated_at            TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_markups_version ON markups(content_hash);

CREATE TABLE IF NOT EXISTS layers (
    name       TEXT PRIMARY KEY,
    position   INTEGER NOT NULL,
    visible    INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS worksheets (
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

CREATE TABLE IF NOT EXISTS markup_detail (
    row_id      TEXT PRIMARY KEY REFERENCES worksheet_rows(id) ON DELETE CASCADE,
    page        INTEGER NOT NULL,
    markup_type TEXT NOT NULL,
    data        TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS column_presets (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    columns    TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_wc_worksheet ON worksheet_columns(worksheet_id);
CREATE INDEX IF NOT EXISTS idx_wr_worksheet ON worksheet_rows(worksheet_id);
CREATE INDEX IF NOT EXISTS idx_wr_worksheet_source ON worksheet_rows(worksheet_id, source);
CREATE INDEX IF NOT EXISTS idx_wr_markup_id ON worksheet_rows(markup_id) WHERE markup_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_wr_session_id ON worksheet_rows(session_id) WHERE session_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_worksheets_name_canon ON worksheets(UPPER(name)) WHERE kind = 'custom';
CREATE UNIQUE INDEX IF NOT EXISTS idx_worksheets_live_content_hash ON worksheets(content_hash) WHERE kind = 'live';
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

CREATE TABLE IF NOT EXISTS page_scales (
    content_hash TEXT NOT NULL REFERENCES versions(content_hash),
    page         INTEGER NOT NULL,
    ratio        REAL NOT NULL,
    unit         TEXT NOT NULL,
    PRIMARY KEY (content_hash, page)
);

CREATE TABLE IF NOT EXISTS property_schemas (
    id       TEXT PRIMARY KEY,
    label    TEXT NOT NULL,
    type     TEXT NOT NULL CHECK (type IN ('text','select','date','number')),
    options  TEXT NOT NULL DEFAULT '[]',
    position INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS media_blobs (
    content_hash TEXT PRIMARY KEY,
    mime_type    TEXT NOT NULL,
    bytes        BLOB NOT NULL,
    width        INTEGER NOT NULL,
    height       INTEGER NOT NULL,
    created_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS saved_stamps (
    id           TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL REFERENCES media_blobs(content_hash),
    label        TEXT NOT NULL,
    config       TEXT NOT NULL DEFAULT '{}',
    created_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS saved_signatures (
    id           TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL REFERENCES media_blobs(content_hash),
    label        TEXT NOT NULL,
    created_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS field_definitions (
    id       TEXT PRIMARY KEY,
    key      TEXT NOT NULL UNIQUE,
    label    TEXT NOT NULL,
    type     TEXT NOT NULL CHECK (type IN ('text','select','date','number')),
    options  TEXT NOT NULL DEFAULT '[]',
    position INTEGER NOT NULL DEFAULT 0,
    scope    TEXT NOT NULL CHECK (scope IN ('document','version'))
);

CREATE TABLE IF NOT EXISTS mcp_changeset_log (
    seq               INTEGER PRIMARY KEY AUTOINCREMENT,
    narrative_id      TEXT,
    description       TEXT,
    inverse_json      TEXT,
    artifact_created  TEXT,
    artifact_touched  TEXT,
    artifact_consumed TEXT,
    markup_preimage   TEXT,
    markup_id         TEXT,
    markup_hash       TEXT,
    reverted          INTEGER NOT NULL DEFAULT 0,
    created_at        TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_external_change_seq (
    id  INTEGER PRIMARY KEY CHECK (id = 0),
    seq INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_print_log (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    narrative_id TEXT,
    payload      TEXT NOT NULL,
    created_at   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_connection_log (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    kind       TEXT NOT NULL CHECK (kind IN ('open','close')),
    client     TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS app_endpoint (
    id    INTEGER PRIMARY KEY CHECK (id = 0),
    port  INTEGER NOT NULL,
    pid   INTEGER NOT NULL,
    token TEXT NOT NULL
);
)SQL";

}  // namespace qw::app::db
