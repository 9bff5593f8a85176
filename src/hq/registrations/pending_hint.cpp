/*
 * Looks up the one unapproved registration under a username and station code and words its state
 * for the applicant. An unknown name, a missing hash and a wrong password all give the same
 * nothing, so only someone who holds the password learns that the registration exists.
 */
#include "hq/registrations/pending_hint.h"

#include "core/crypto.h"
#include "platform/database/platform_db.h"

namespace canvass::store {

std::optional<std::string> pending_hint(Platform& platform, const std::string& station_code, std::string username,
                                        const std::string& password) {
    try {
        sql::PgParams args;  // (a list written in braces would copy the texts)
        args.emplace_back(std::move(username));
        args.emplace_back(station_code);
        const auto row = platform.q1(
            "SELECT * FROM registrations WHERE username = $1 AND coalesce(station_code,'') = $2 AND status <> 'approved'",
            args);
        // Approved rows are filtered out by the query, so the row here is either pending or
        // rejected.
        if (!row) return std::nullopt;
        const auto hash = row->value("pass_hash", nlohmann::json()).is_string() ? (*row)["pass_hash"].get<std::string>() : "";
        // The empty hash is tested first, so argon2 runs only when there is one to compare.
        if (hash.empty() || !core::argon2_verify(hash, password)) return std::nullopt;
        if (row->value("status", "") == "pending")
            return "Your registration is awaiting approval. You will be able to sign in once an admin approves it.";
        const auto reason = (*row)["reject_reason"].is_string() ? (*row)["reject_reason"].get<std::string>() : "";
        return reason.empty() ? std::string("Your registration was not approved.")
                              : "Your registration was not approved: " + reason;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace canvass::store
