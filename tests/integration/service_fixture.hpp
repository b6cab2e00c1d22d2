#pragma once
// One running service binary per test suite, against the harness's PostgreSQL and Redis, with
// helpers to make realms, roles of a given level and requests in the two login forms.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "support/harness.hpp"

namespace brimvale::test {

// A caller of the service: realm and role presented through the login header.
struct Caller {
    std::string realm;
    std::string role;
};

inline std::string uniqueId(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = std::random_device{}();
    return std::string(prefix) + "-" + std::to_string(seed % 1000000) + "-" + std::to_string(counter++);
}

class ServiceSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        port_ = free_port();
        proc_ = std::make_unique<ServiceProcess>(service_env(port_));
        ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
    }
    static void TearDownTestSuite() {
        if (proc_) {
            EXPECT_EQ(proc_->stop(SIGINT), 0) << proc_->err();
        }
        proc_.reset();
    }

    static int port() { return port_; }
    static ServiceProcess& process() { return *proc_; }

    // A role whose level is `level` (3 through the admin attribute).
    static std::string role(int level) {
        std::string id = uniqueId("role");
        if (level >= 3)
            sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(id) + ", 'IS_ADMIN_ROLE', '1')");
        else
            sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(id) + ", 'WL_PERM_LEVEL', '" +
                     std::to_string(level) + "')");
        return id;
    }
    static Caller caller(const std::string& realm, int level) { return Caller{realm, role(level)}; }

    static Headers headerLogin(const Caller& c, Headers extra = {}) {
        extra.push_back({"X-session", kLoginHeader});
        extra.push_back({"X-realmid", c.realm});
        extra.push_back({"X-roleid", c.role});
        return extra;
    }

    static HttpResponse call(const std::string& method, const std::string& target, const Caller& c,
                             const std::string& body = "", Headers extra = {}) {
        return http_request(port_, method, target, headerLogin(c, std::move(extra)), body);
    }

    // Inserts a watchlist row directly and returns its id.
    static std::string insertWatchlist(const std::string& realm, const std::string& name, int protectedFlag = 0,
                                       int ttlDays = 0, int type = 1) {
        return sql_exec(
            "INSERT INTO \"watchlist\" (watchlist_type_id, realm_id, name, description, threshold, action, "
            "protected, ttl_days) VALUES (" +
            std::to_string(type) + ", " + sql_literal(realm) + ", " + sql_literal(name) + ", 'd', 0.7, 'alert', " +
            std::to_string(protectedFlag) + ", " + std::to_string(ttlDays) + ") RETURNING watchlist_id");
    }

    static inline int port_ = 0;
    static inline std::unique_ptr<ServiceProcess> proc_;
};

}  // namespace brimvale::test
