-- Base tables of canvassing.db. The build turns this file into premises/starter.db, which a
-- station copies at install; every other table and column is added by the program's own
-- migrations at start-up.
PRAGMA foreign_keys = ON;

-- Headquarters and station administrators who sign in to the admin pages.
CREATE TABLE admins (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    pass TEXT
);

-- Campaigns that walklists and canvassers belong to.
CREATE TABLE campaigns (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT
);

-- Canvassers: the people who walk the routes and record knocks from their phones.
CREATE TABLE canvassers (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    pass TEXT,
    full_name TEXT,
    campaign_id INTEGER REFERENCES campaigns(id),
    created_at TEXT DEFAULT (datetime('now'))
);

-- Walklists: an ordered route of doors, optionally assigned to one canvasser.
CREATE TABLE walklists (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    campaign_id INTEGER REFERENCES campaigns(id),
    assigned_to INTEGER REFERENCES canvassers(id),
    total_doors INTEGER NOT NULL DEFAULT 0,
    distance_miles REAL,
    note TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);

-- Doors of a walklist, in walking order (seq_num), with their position when known.
CREATE TABLE addresses (
    id INTEGER PRIMARY KEY,
    walklist_id INTEGER NOT NULL REFERENCES walklists(id) ON DELETE CASCADE,
    seq_num INTEGER,
    street TEXT,
    city TEXT,
    state TEXT,
    zip TEXT,
    lat REAL,
    lng REAL
);

-- Voters living behind a door.
CREATE TABLE voters (
    id INTEGER PRIMARY KEY,
    address_id INTEGER NOT NULL REFERENCES addresses(id) ON DELETE CASCADE,
    full_name TEXT,
    age INTEGER,
    is_priority INTEGER NOT NULL DEFAULT 0
);

-- One knock: what a canvasser recorded for a voter of a walklist.
CREATE TABLE canvass_results (
    id INTEGER PRIMARY KEY,
    voter_id INTEGER NOT NULL REFERENCES voters(id) ON DELETE CASCADE,
    walklist_id INTEGER NOT NULL REFERENCES walklists(id) ON DELETE CASCADE,
    canvasser_id INTEGER REFERENCES canvassers(id),
    result TEXT NOT NULL DEFAULT 'Not Home',
    notes TEXT,
    canvassed_at TEXT DEFAULT (datetime('now'))
);
