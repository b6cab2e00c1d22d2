#pragma once
// One running service binary per test suite, against the harness's PostgreSQL and Redis, with
// helpers to make realms, roles of a given level and requests in the two login forms.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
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
            sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(id) +
                     ", 'IS_ADMIN_ROLE', '1')");
        else
            sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(id) +
                     ", 'WL_PERM_LEVEL', '" + std::to_string(level) + "')");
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
    static std::string insertWatchlist(const std::string& realm, const std::string& name,
                                       int protectedFlag = 0, int ttlDays = 0, int type = 1) {
        return sql_exec(
            "INSERT INTO \"watchlist\" (watchlist_type_id, realm_id, name, description, threshold, action, "
            "protected, ttl_days) VALUES (" +
            std::to_string(type) + ", " + sql_literal(realm) + ", " + sql_literal(name) +
            ", 'd', 0.7, 'alert', " + std::to_string(protectedFlag) + ", " + std::to_string(ttlDays) +
            ") RETURNING watchlist_id");
    }

    // A realm of its own with one watchlist in it and a caller who may write (level 2).
    struct Setup {
        std::string realm, wl;
        Caller writer;
    };
    static Setup setup(int ttlDays = 0) {
        Setup s;
        s.realm = uniqueId("realm");
        s.wl = insertWatchlist(s.realm, "entries", 0, ttlDays);
        s.writer = caller(s.realm, 2);
        return s;
    }

    static inline int port_ = 0;
    static inline std::unique_ptr<ServiceProcess> proc_;
};

// The "data" member of a 200 answer (a failed request fails the test and throws).
inline boost::json::value dataOf(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 2000);
    if (r.status != 200)
        throw std::runtime_error("unexpected status " + std::to_string(r.status) + ": " + r.body);
    boost::json::object o = boost::json::parse(r.body).as_object();
    EXPECT_EQ(o.at("code").as_int64(), 200) << r.body;
    EXPECT_EQ(o.at("error").as_string(), "") << r.body;
    return o.at("data");
}
// The same when it is an object ({} otherwise).
inline boost::json::object dataObject(const HttpResponse& r) {
    boost::json::value data = dataOf(r);
    return data.is_object() ? data.as_object() : boost::json::object{};
}

inline std::string str(const boost::json::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
}

inline std::int64_t nowSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brimvale::test
