/*
 * Assembles the SQL script that sets up the platform database and hands it out as one shared,
 * unchanging string. The text is put together once, during static initialisation, and
 * platform_schema() only returns a reference to it. Platform::platform_ready runs it through
 * exec_script while holding the schema advisory lock, between check_schema and record_schema. It
 * runs again in each new process, on databases that already hold data, so every statement has to
 * succeed when its object already exists.
 */
#include "platform/database/schema.h"

namespace canvass::store {
namespace {

// Joins two raw literals around STATION_CODE_RE, which is why the script is built by a function
// instead of being one constant. Inside a literal, quotes and brackets need no escaping; only a
// closing bracket followed by SQL and a double quote ends it.
std::string build_schema() {
    std::string s;
    // Order matters: a table must come after those it references, so campaigns precedes
    // polling_stations, which precedes canvassers and the field tables. CREATE TABLE IF NOT EXISTS
    // skips an existing table whole, so a column added to its list reaches new databases only;
    // existing ones need an ALTER TABLE as well, as urnwell_synced_at has further down.
    // platform_ready creates schema_info itself beforehand, because the version check reads it, so
    // here that statement normally changes nothing.
    s += R"SQL(
CREATE TABLE IF NOT EXISTS schema_info (
    key   text PRIMARY KEY,
    value text NOT NULL
);

CREATE TABLE IF NOT EXISTS platform_settings (
    key        text PRIMARY KEY,
    value      text NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS campaigns (
    campaign_tid text PRIMARY KEY,
    name         text NOT NULL UNIQUE,
    description  text NOT NULL DEFAULT '',
    created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS regions (
    level       text NOT NULL CHECK (level IN ('county','constituency','ward')),
    code        text NOT NULL,
    name        text NOT NULL,
    parent_code text,
    PRIMARY KEY (level, code)
);
CREATE INDEX IF NOT EXISTS ix_regions_parent ON regions (level, parent_code);

CREATE TABLE IF NOT EXISTS polling_stations (
    station_tid       text PRIMARY KEY,
    code              text NOT NULL UNIQUE CHECK (code ~ ')SQL";
    // The pattern lands between the single quotes of a SQL literal, so it must contain no single
    // quote and must be a regular expression PostgreSQL accepts. The ~ operator matches anywhere
    // in the code, so only anchors within the pattern make it cover the whole value. A changed
    // pattern does not reach a polling_stations table that already exists, which keeps its old
    // CHECK.
    s += STATION_CODE_RE;
    // Deleting a station removes its field rows but only clears station_tid on its canvassers.
    // Deleting a campaign clears it on stations, yet is refused while a canvasser still refers to
    // it. In the registrations index, coalesce turns a null station_code into an empty string,
    // since a unique index treats nulls as distinct: two rows with null and the username ama
    // collide, while ama at stations A and B may coexist. canvassed_at is text, so its descending
    // indexes follow time only if all values share one sortable format.
    s += R"SQL('),
    name              text NOT NULL,
    county_code       text NOT NULL DEFAULT '',
    constituency_code text NOT NULL DEFAULT '',
    ward_code         text NOT NULL DEFAULT '',
    campaign_tid      text REFERENCES campaigns(campaign_tid) ON DELETE SET NULL,
    status            text NOT NULL DEFAULT 'active' CHECK (status IN ('active','suspended')),
    storage           text NOT NULL CHECK (storage IN ('turso','local')),
    db_url            text NOT NULL,
    db_token_enc      text,
    db_name           text,
    created_by        text NOT NULL DEFAULT '',
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS polling_stations_ward_idx ON polling_stations (ward_code, status, name);
CREATE INDEX IF NOT EXISTS polling_stations_campaign_idx ON polling_stations (campaign_tid);

CREATE TABLE IF NOT EXISTS canvassers (
    canvasser_tid     text PRIMARY KEY,
    username          text NOT NULL UNIQUE,
    pass_hash         text NOT NULL,
    full_name         text NOT NULL DEFAULT '',
    campaign_tid      text REFERENCES campaigns(campaign_tid),
    station_tid       text REFERENCES polling_stations(station_tid) ON DELETE SET NULL,
    region            text,
    constituency      text,
    locality          text,
    county_code       text,
    constituency_code text,
    ward_code         text,
    region_set_at     text,
    region_locked_at  text,
    urnwell_user_id   bigint,
    created_at        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS canvassers_station_idx ON canvassers (station_tid);
ALTER TABLE canvassers ADD COLUMN IF NOT EXISTS urnwell_synced_at timestamptz;

CREATE TABLE IF NOT EXISTS admins (
    admin_tid  text PRIMARY KEY,
    username   text NOT NULL UNIQUE,
    pass_hash  text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS registrations (
    registration_tid  text PRIMARY KEY,
    username          text NOT NULL,
    pass_hash         text NOT NULL,
    full_name         text NOT NULL,
    region            text NOT NULL DEFAULT '',
    constituency      text NOT NULL DEFAULT '',
    locality          text NOT NULL DEFAULT '',
    county_code       text,
    constituency_code text,
    ward_code         text,
    phone             text,
    id_number         text,
    station_code      text,
    status            text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','approved','rejected')),
    reject_reason     text NOT NULL DEFAULT '',
    install_tid       text,
    created_at        timestamptz NOT NULL DEFAULT now(),
    decided_at        timestamptz,
    decided_by        text,
    canvasser_tid     text
);
-- Usernames are unique per station, not across the database.
ALTER TABLE registrations DROP CONSTRAINT IF EXISTS registrations_username_key;
CREATE UNIQUE INDEX IF NOT EXISTS registrations_station_username_idx
    ON registrations ((coalesce(station_code, '')), username);
CREATE INDEX IF NOT EXISTS registrations_status_idx ON registrations (status, created_at);

CREATE TABLE IF NOT EXISTS field_canvassers (
    canvasser_tid     text PRIMARY KEY,
    station_tid       text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    username          text NOT NULL,
    full_name         text NOT NULL DEFAULT '',
    campaign_tid      text,
    county_code       text,
    constituency_code text,
    ward_code         text,
    active            boolean NOT NULL DEFAULT true,
    created_at        text,
    received_at       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS field_canvassers_station_idx ON field_canvassers (station_tid);

CREATE TABLE IF NOT EXISTS field_walklists (
    walklist_tid      text PRIMARY KEY,
    station_tid       text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    name              text NOT NULL,
    campaign_tid      text,
    assigned_to_tid   text,
    total_doors       integer NOT NULL DEFAULT 0,
    completed_doors   integer NOT NULL DEFAULT 0,
    distance_miles    real NOT NULL DEFAULT 0,
    scope_level       text,
    county_code       text,
    constituency_code text,
    ward_code         text,
    note              text NOT NULL DEFAULT '',
    last_knock_at     text,
    received_at       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS field_walklists_station_idx ON field_walklists (station_tid, name);

CREATE TABLE IF NOT EXISTS field_results (
    result_tid    text PRIMARY KEY,
    station_tid   text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    walklist_tid  text,
    voter_tid     text,
    canvasser_tid text,
    result        text NOT NULL,
    notes         text NOT NULL DEFAULT '',
    voter_name    text NOT NULL DEFAULT '',
    street        text NOT NULL DEFAULT '',
    lat           double precision,
    lng           double precision,
    canvassed_at  text NOT NULL DEFAULT '',
    received_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS field_results_station_idx ON field_results (station_tid, canvassed_at DESC);
CREATE INDEX IF NOT EXISTS field_results_walklist_idx ON field_results (walklist_tid);
CREATE INDEX IF NOT EXISTS field_results_canvasser_idx ON field_results (canvasser_tid, canvassed_at DESC);

CREATE TABLE IF NOT EXISTS field_track_points (
    station_tid   text NOT NULL REFERENCES polling_stations(station_tid) ON DELETE CASCADE,
    canvasser_tid text NOT NULL,
    recorded_at   text NOT NULL,
    walklist_tid  text,
    lat           double precision NOT NULL,
    lng           double precision NOT NULL,
    accuracy_m    real,
    speed_ms      real,
    PRIMARY KEY (station_tid, canvasser_tid, recorded_at)
);

CREATE TABLE IF NOT EXISTS audit_log (
    id         bigserial PRIMARY KEY,
    at         timestamptz NOT NULL DEFAULT now(),
    actor_tid  text,
    actor_role text,
    event      text NOT NULL,
    method     text,
    path       text,
    status     integer,
    ip         text,
    target     text,
    detail     jsonb NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX IF NOT EXISTS audit_log_at_idx ON audit_log (at DESC);
CREATE INDEX IF NOT EXISTS audit_log_actor_idx ON audit_log (actor_tid, at DESC);

-- The history cannot be rewritten by a fault in the program or a stolen admin session; only a
-- database owner, who can drop these triggers, can.
CREATE OR REPLACE FUNCTION audit_log_readonly() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
    RAISE EXCEPTION 'audit_log is append-only';
END;
$fn$;
DROP TRIGGER IF EXISTS audit_log_no_change ON audit_log;
CREATE TRIGGER audit_log_no_change BEFORE UPDATE OR DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_log_readonly();
DROP TRIGGER IF EXISTS audit_log_no_truncate ON audit_log;
CREATE TRIGGER audit_log_no_truncate BEFORE TRUNCATE ON audit_log
    FOR EACH STATEMENT EXECUTE FUNCTION audit_log_readonly();
)SQL";
    // The script ends with the audit triggers, each dropped before it is created, because a plain
    // CREATE TRIGGER fails on an existing name and would break the second run. TRUNCATE needs its
    // own statement-level trigger, as row triggers do not fire for it.
    return s;
}

// Being const once built, it can be read from several threads without a lock. Static initialisers
// in other source files must not call platform_schema(), since their order relative to this one is
// not fixed.
const std::string schema_text = build_schema();

}  // namespace

// Returns a reference, so no call copies the script; it stays valid until static objects are
// destroyed at exit.
const std::string& platform_schema() { return schema_text; }

}  // namespace canvass::store
