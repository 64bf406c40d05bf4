// Unit tests of the registry's plain set operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/registry.h"

namespace {

using Handles = std::vector<SocketHandle>;

SocketSet setOf(const Handles& handles) {
    SocketSet set;
    // Slots beyond the count carry leftovers in real use; make them visible.
    for (int i = 0; i < kSocketSetSize; ++i) {
        set.handles[i] = 1000 + i;
    }
    set.count = static_cast<uint32_t>(handles.size());
    std::copy(handles.begin(), handles.end(), set.handles);
    return set;
}

Handles members(const SocketSet& set) {
    return Handles(set.handles, set.handles + set.count);
}

Handles sixtyFour() {
    Handles all;
    for (int i = 0; i < kSocketSetSize; ++i) {
        all.push_back(10 + i);
    }
    return all;
}

struct Change {
    const char* name;
    Handles before;
    enum { Add, Remove } operation;
    SocketHandle handle;
    Handles after;
    bool added;  // what add returns
};

TEST(Registry, AddAndRemoveKeepRegistrationOrder) {
    const SocketHandle w = 4, x = 5, y = 6, z = 7;
    Handles full = sixtyFour();
    Handles fullWithoutFirst(full.begin() + 1, full.end());
    const Change changes[] = {
        {"remove x of w x y z", {w, x, y, z}, Change::Remove, x, {w, y, z}, true},
        {"remove the first", {w, x, y, z}, Change::Remove, w, {x, y, z}, true},
        {"remove the last", {w, x, y, z}, Change::Remove, z, {w, x, y}, true},
        {"remove a handle not held", {w, x, y}, Change::Remove, z, {w, x, y}, true},
        {"remove from empty", {}, Change::Remove, x, {}, true},
        {"remove from a full registry", full, Change::Remove, full[0], fullWithoutFirst, true},
        {"add to empty", {}, Change::Add, w, {w}, true},
        {"add goes last", {z, x}, Change::Add, w, {z, x, w}, true},
        {"add a handle already held", {w, x, y}, Change::Add, x, {w, x, y}, true},
        {"add the 64th", fullWithoutFirst, Change::Add, 3, [&] { Handles h = fullWithoutFirst; h.push_back(3); return h; }(), true},
        {"add to a full registry", full, Change::Add, 3, full, false},
        {"add a held handle to a full registry", full, Change::Add, full[63], full, true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        SocketSet set = setOf(c.before);
        if (c.operation == Change::Add) {
            EXPECT_EQ(registryAdd(&set, c.handle), c.added);
        } else {
            registryRemove(&set, c.handle);
        }
        EXPECT_EQ(members(set), c.after);
    }
}

TEST(Registry, EmptyAndCopyTakeTheMembers) {
    for (const Handles& held : {Handles{}, Handles{4, 5}, sixtyFour()}) {
        SCOPED_TRACE(std::to_string(held.size()) + " held");
        const SocketSet registry = setOf(held);
        SocketSet copy = setOf({1, 2, 3});
        registryCopy(&registry, &copy);
        EXPECT_EQ(members(copy), held);

        SocketSet emptied = setOf(held);
        registryEmpty(&emptied);
        EXPECT_EQ(members(emptied), Handles{});
        EXPECT_TRUE(registryAdd(&emptied, 9));
        EXPECT_EQ(members(emptied), Handles{9});
    }
}

}  // namespace
