// The long-page site: pages are hypermedia documents built from the order number alone, so every
// visit of a page gives the same lines unless the form changed them.
#include "bench/long_page_site.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "testing/loopback_server.h"

namespace zellori::bench {
namespace {

using nlohmann::json;

// Indexed by `order % 10`, as `products` is, so both arrays must keep at least ten entries.
const char* const customers[] = {"Ana Ruiz",    "Ben Okafor",   "Chen Wei",   "Dora Novak",
                                 "Emil Larsen", "Fatima Zahra", "Gus Moreau", "Hana Sato",
                                 "Ivo Petrov",  "Jude Mensah"};
const char* const products[] = {"desk lamp", "notebook",  "kettle",     "headphones", "backpack",
                                "plant pot", "chair mat", "bike light", "mug",        "umbrella"};

// Pads cents below ten with a zero: 1205 gives "12.05", not "12.5". Expects a non-negative amount.
std::string money(int cents) {
    return std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
           std::to_string(cents % 100);
}

// The input schema takes exactly one field, `property`, a required string; other fields are ruled
// out.
json control(std::string name, std::string kind, std::string description, std::string href,
             std::string property) {
    return {{"name", std::move(name)},
            {"kind", std::move(kind)},
            {"description", std::move(description)},
            {"href", std::move(href)},
            {"inputSchema",
             {{"type", "object"},
              {"properties", {{property, {{"type", "string"}}}}},
              {"required", json::array({property})},
              {"additionalProperties", false}}}};
}

}  // namespace

LongPageSite::LongPageSite() {
    server_.Get("/orders", [this](const httplib::Request& request, httplib::Response& response) {
        int page = 1;
        // A missing page means 1. `atoi` gives 0 for text without a number, and the clamp turns
        // that into 1; 9 becomes 3, the last page.
        if (request.has_param("page"))
            page = std::clamp(std::atoi(request.get_param_value("page").c_str()), 1,
                              orders / ordersPerPage);
        response.set_content(listPage(page), "application/vnd.zellori+json");
    });
    server_.Get(R"(/orders/(\d+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    response.set_content(detailPage(std::stoi(request.matches[1].str())),
                                         "application/vnd.zellori+json");
                });
    server_.Post(R"(/orders/(\d+)/status)", [this](const httplib::Request& request,
                                                   httplib::Response& response) {
        const int order = std::stoi(request.matches[1].str());
        // With exceptions off, malformed JSON gives a discarded value, which is no object, so the
        // status becomes empty instead of the parse throwing.
        const json body = json::parse(request.body, nullptr, false);
        const std::string status = body.is_object() ? body.value("status", "") : std::string();
        {
            // The server may run handlers on several threads at once, so both maps change under
            // one lock and a reader never finds one updated during the other's change.
            std::lock_guard lock(mutex_);
            statuses_[order] = status;
            // The minute comes from the number of entries in `history_`, not from a clock, and
            // stays between 10 and 59. `detailPage` adds entries too, so pages visited earlier
            // influence it.
            history_[order] += "\n- 2026-12-14 10:" + std::to_string(10 + history_.size() % 50) +
                               " status set to " + status;
        }
        response.set_content(
            compactJSON({{"redirect", origin_ + "/orders/" + std::to_string(order)}},
                        Slashes::plain),
            "application/json");
    });
    // Comes after the routes are registered, because requests can arrive as soon as serving
    // starts. The links need the port, which is known only then.
    origin_ = "http://127.0.0.1:" + std::to_string(testing::serveInBackground(server_, thread_));
}

LongPageSite::~LongPageSite() {
    // Stopping must come first: it ends the serving loop, without which the join would wait
    // forever.
    server_.stop();
    thread_.join();
}

std::string LongPageSite::orderLine(int order) {
    std::lock_guard lock(mutex_);
    const auto changed = statuses_.find(order);
    const std::string status = changed != statuses_.end() ? changed->second
                               : order % 7 == 0           ? "returned"
                               : order % 3 == 0           ? "shipped"
                                                          : "paid";
    return "- [Order " + std::to_string(10000 + order) + "](" + origin_ + "/orders/" +
           std::to_string(order) + ") · " + customers[order % 10] + " · " +
           std::to_string(1 + order % 4) + " × " + products[order % 10] + " · " +
           money(1299 + (order * 373) % 9000) + " EUR · " + status;
}

std::string LongPageSite::listPage(int page) {
    std::string markdown = "# Orders, page " + std::to_string(page) + " of " +
                           std::to_string(orders / ordersPerPage) + "\n\n";
    // Order numbers start at 1, so page 2 lists 301 to 600.
    for (int order = (page - 1) * ordersPerPage + 1; order <= page * ordersPerPage; ++order)
        markdown += orderLine(order) + "\n";
    return compactJSON({{"version", 1},
                        {"uri", origin_ + "/orders?page=" + std::to_string(page)},
                        {"markdown", markdown},
                        {"images", json::array()},
                        {"controls", json::array({control("page", "query", "Show a page of orders",
                                                          origin_ + "/orders", "page")})}},
                       Slashes::plain);
}

std::string LongPageSite::detailPage(int order) {
    std::string markdown = "# Order " + std::to_string(10000 + order) + "\n\n" + orderLine(order) +
                           "\n\n## Customer\n\n- Name: " + customers[order % 10] +
                           "\n- Customer since 20" + std::to_string(15 + order % 10) +
                           "\n- Orders placed: " + std::to_string(3 + order % 40) +
                           "\n\n## Items\n\n";
    // Runs `order % 4 + 1` times, matching the quantity in `orderLine`, and starts with the same
    // product: order 5 lists a plant pot and a chair mat. These prices are computed separately and
    // don't add up to that line's amount.
    for (int item = 0; item <= order % 4; ++item)
        markdown += "- " + std::string(products[(order + item) % 10]) + ", " +
                    money(499 + (order * 131 + item * 977) % 5000) + " EUR\n";
    // The remainders keep the appended digits single, so the days run from 01 to 09 and the
    // postcode has five digits.
    markdown += "\n## Shipping\n\n- Street " + std::to_string(order % 200) + ", 1000" +
                std::to_string(order % 10) + " Example City\n- Carrier: Parcel Post\n- Weight: " +
                std::to_string(200 + order % 3000) + " g\n\n## History\n\n- 2026-12-0" +
                std::to_string(1 + order % 9) + " 09:00 order placed\n- 2026-12-0" +
                std::to_string(1 + order % 9) + " 09:05 payment received";
    {
        // Locked only now, since `orderLine` above has already taken and released the mutex.
        // Reading needs the lock as well, because `[]` inserts an empty history for an order not
        // seen before.
        std::lock_guard lock(mutex_);
        markdown += history_[order];
    }
    markdown += "\n";
    return compactJSON(
        {{"version", 1},
         {"uri", origin_ + "/orders/" + std::to_string(order)},
         {"markdown", markdown},
         {"images", json::array()},
         {"controls",
          json::array(
              {control("set_status", "mutation", "Change the order's status",
                       origin_ + "/orders/" + std::to_string(order) + "/status", "status"),
               control("page", "query", "Show a page of orders", origin_ + "/orders", "page")})}},
        Slashes::plain);
}

}  // namespace zellori::bench
