// The walklist detail shared by the walklist view and the offline shift bundle: a walklist row
// with its doors in walking order, the voters of each door with their knock on this walklist,
// and the campaign extras.
#pragma once
#include <cstdint>
#include <vector>

#include "field/field.h"

namespace canvass::field {

// "SELECT w.*, canvasser_name, campaign_name FROM walklists w ..." followed by the caller's
// WHERE clause.
extern const char* const kWalklistSelect;

// Details of the walklist rows (each walklist row as an object with `distance_miles` as a real,
// NULL as 0.0, and an empty `addresses`), filled with their doors and voters read in two
// queries, one bound value per walklist. Keeps the rows' order.
std::vector<Json> walklist_details(sql::Db& db, const std::vector<sql::Row>& walklist_rows);

// Adds the campaign extras to one detail: survey, do_not_contact and attempts on its voters,
// safety on its doors. Database failures reach the caller.
void attach_extras(const Neighbours& n, sql::Db& db, Json& detail);

// A stored real read for an answer: NULL and non-numbers give 0.0.
double real_or_zero(const Json& v);

}  // namespace canvass::field
