// A station back end that wraps another, logs every statement it is given (per facade call)
// and can fail a chosen statement before anything of its call runs. Tests count statements
// with it and make one step of a larger operation fail.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stations/station_db.h"

namespace canvass::testing {

class RecordingBackend final : public store::StationBackend {
public:
    struct Call {
        std::string op;                 // "execute", "batch" or "tx"
        std::vector<std::string> sqls;  // the statements of the call, in order
        std::vector<sql::Params> args{};  // their bound values, in the same order
    };

    explicit RecordingBackend(std::unique_ptr<store::StationBackend> inner) : inner_(std::move(inner)) {}

    // The first statement (from now on) containing `needle` fails with `error`, in place of
    // running; only once unless `always`. In a batch the statements before it run and the back
    // end rolls the batch back.
    void fail_on(std::string needle, store::OperationalError error, bool always = false) {
        std::lock_guard lock(mu_);
        fail_ = Fail{std::move(needle), std::move(error), always};
    }

    // Runs once, before the next call (a batch by its first statement) whose statement contains
    // `needle` reaches the database: another writer acting between a caller's reads and its write.
    void before(std::string needle, std::function<void()> hook) {
        std::lock_guard lock(mu_);
        hook_ = Hook{std::move(needle), std::move(hook)};
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Every statement of every call, flattened.
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            out.insert(out.end(), c.sqls.begin(), c.sqls.end());
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }
    store::StationBackend& inner() { return *inner_; }

    std::string kind() const override { return inner_->kind(); }
    store::Result execute(const std::string& sql, const sql::Params& args) override {
        record("execute", {sql}, {args});
        run_hook(sql);
        check(sql);
        return inner_->execute(sql, args);
    }
    std::vector<store::Result> batch(const std::vector<store::Statement>& stmts) override {
        return recorded_batch(stmts, [&](const std::vector<store::Statement>& s) { return inner_->batch(s); });
    }
    // Logged as a "batch" call like any other; the wrapped back end's own form of it runs.
    std::vector<store::Result> batch_marks(const std::vector<store::Statement>& stmts) override {
        return recorded_batch(stmts, [&](const std::vector<store::Statement>& s) { return inner_->batch_marks(s); });
    }
    template <class Run>
    std::vector<store::Result> recorded_batch(const std::vector<store::Statement>& stmts, Run run) {
        const std::vector<std::string> sqls = record_batch(stmts);
        if (!sqls.empty()) run_hook(sqls.front());
        for (std::size_t i = 0; i < sqls.size(); ++i) {
            if (auto error = take_failure(sqls[i])) {
                // The statements before it really run; the chosen one fails in the database, so
                // the back end's own rollback is what is shown.
                auto changed = stmts;
                changed[i] = {"SELECT * FROM recording_backend_chosen_failure", {}};
                try {
                    run(changed);
                } catch (const store::OperationalError&) {
                }
                throw *error;
            }
        }
        return run(stmts);
    }
    // Each batch is logged as a "batch" call and handed on to the wrapped back end's own
    // batches, so grouped writing is what runs; a chosen failure fails in the database there.
    // `before` hooks are not run here (the wrapped back end may hold its write lock meanwhile).
    void batches(const std::function<bool(std::vector<store::Statement>&)>& next) override {
        std::optional<store::OperationalError> chosen;
        try {
            inner_->batches([&](std::vector<store::Statement>& stmts) {
                if (chosen || !next(stmts)) return false;
                record_batch(stmts);
                for (auto& st : stmts) {
                    if ((chosen = take_failure(st.first))) {
                        st = {"SELECT * FROM recording_backend_chosen_failure", {}};
                        break;
                    }
                }
                return true;
            });
        } catch (const store::OperationalError&) {
            if (chosen) throw *chosen;
            throw;
        }
    }
    void transaction(const std::function<void(store::StationTx&)>& block) override {
        inner_->transaction([&](store::StationTx& tx) {
            Tx wrapped(*this, tx);
            block(wrapped);
        });
    }
    std::string writers_key() const override { return inner_->writers_key(); }
    std::shared_ptr<store::LocalWriters> writers() const override { return inner_->writers(); }
    void use_writers(std::shared_ptr<store::LocalWriters> writers) override { inner_->use_writers(std::move(writers)); }
    void close() override {
        {
            std::lock_guard lock(mu_);
            ++closes_;
        }
        inner_->close();
    }
    int closes() const {
        std::lock_guard lock(mu_);
        return closes_;
    }

private:
    struct Fail {
        std::string needle;
        store::OperationalError error;
        bool always;
    };

    class Tx final : public store::StationTx {
    public:
        Tx(RecordingBackend& owner, store::StationTx& inner) : owner_(owner), inner_(inner) {}
        store::Result execute(const std::string& sql, const sql::Params& args) override {
            owner_.record("tx", {sql}, {args});
            owner_.check(sql);
            return inner_.execute(sql, args);
        }

    private:
        RecordingBackend& owner_;
        store::StationTx& inner_;
    };

    // Logs a batch call; answers its statement texts.
    std::vector<std::string> record_batch(const std::vector<store::Statement>& stmts) {
        std::vector<std::string> sqls;
        std::vector<sql::Params> args;
        for (const auto& st : stmts) {
            sqls.push_back(st.first);
            args.push_back(st.second);
        }
        record("batch", sqls, std::move(args));
        return sqls;
    }
    void record(const char* op, std::vector<std::string> sqls, std::vector<sql::Params> args) {
        std::lock_guard lock(mu_);
        calls_.push_back(Call{op, std::move(sqls), std::move(args)});
    }
    std::optional<store::OperationalError> take_failure(const std::string& sql) {
        std::lock_guard lock(mu_);
        if (!fail_ || sql.find(fail_->needle) == std::string::npos) return std::nullopt;
        std::optional<store::OperationalError> error = fail_->error;
        if (!fail_->always) fail_.reset();
        return error;
    }
    void run_hook(const std::string& sql) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            if (!hook_ || sql.find(hook_->needle) == std::string::npos) return;
            hook = std::move(hook_->run);
            hook_.reset();
        }
        hook();
    }
    void check(const std::string& sql) {
        if (auto error = take_failure(sql)) throw *error;
    }

    std::unique_ptr<store::StationBackend> inner_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::optional<Fail> fail_;
    struct Hook {
        std::string needle;
        std::function<void()> run;
    };
    std::optional<Hook> hook_;
    int closes_ = 0;
};

}  // namespace canvass::testing
