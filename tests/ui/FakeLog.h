#pragma once
// The shared record of what the test fakes were asked, in order, with the
// calling surface each call saw.

#include <deque>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "model/PouchSurface.h"

namespace morvane::testing {

class FakeLog {
public:
    void add(std::string entry) {
        entries.push_back(std::move(entry));
        surfaces.push_back(currentSurface());
    }

    // The next call of `op` throws `error` (queued per operation).
    void failNext(const std::string& op, std::exception_ptr error) { failures[op].push_back(std::move(error)); }
    template <class E>
    void failNext(const std::string& op, E error) {
        failNext(op, std::make_exception_ptr(std::move(error)));
    }
    // Throws the queued failure of `op`, if any.
    void maybeFail(const std::string& op) {
        auto it = failures.find(op);
        if (it == failures.end() || it->second.empty()) return;
        auto error = it->second.front();
        it->second.pop_front();
        std::rethrow_exception(error);
    }

    std::vector<std::string> entries;
    std::vector<PouchSurface> surfaces;
    std::map<std::string, std::deque<std::exception_ptr>> failures;
};

}  // namespace morvane::testing
