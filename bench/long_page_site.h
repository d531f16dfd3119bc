// A hypermedia site with long pages, served on a free loopback port in the benchmark's own
// process: an order list of 900 lines in three pages, a detail page per order, and a status form
// whose submission changes a few lines of both. What a model browses in a realistic session.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace zellori::bench {

class LongPageSite {
public:
    static constexpr int orders = 900;
    static constexpr int ordersPerPage = 300;

    LongPageSite();
    ~LongPageSite();
    LongPageSite(const LongPageSite&) = delete;
    LongPageSite& operator=(const LongPageSite&) = delete;

    const std::string& origin() const { return origin_; }

private:
    std::string listPage(int page);
    std::string detailPage(int order);
    std::string orderLine(int order);

    httplib::Server server_;
    std::thread thread_;
    std::string origin_;
    std::mutex mutex_;
    // Orders whose status the form changed, and their history lines.
    std::map<int, std::string> statuses_;
    std::map<int, std::string> history_;
};

}  // namespace zellori::bench
