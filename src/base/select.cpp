#include "base/select.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace base {
namespace {

// Tries the cases in a fresh random order; the index of the one taken, if any.
std::optional<std::size_t> TakeOne(std::span<SelectCase* const> cases) {
    thread_local std::minstd_rand random{std::random_device{}()};
    std::vector<std::size_t> order(cases.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i : order) {
        if (cases[i]->TryTake()) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::size_t SelectAmong(std::span<SelectCase* const> cases) {
    std::optional<std::size_t> taken = TakeOne(cases);
    if (!taken) {
        // Subscribe before trying again, so a source that becomes ready between
        // the attempt and the wait still wakes us.
        Waiter waiter;
        for (SelectCase* c : cases) {
            c->Subscribe(&waiter);
        }
        while (!(taken = TakeOne(cases))) {
            waiter.Wait();
        }
        for (SelectCase* c : cases) {
            c->Unsubscribe(&waiter);
        }
    }
    cases[*taken]->Run();
    return *taken;
}

}  // namespace base
