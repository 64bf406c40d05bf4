// Helpers the unit tests share for lists of lines, output and logged events alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

inline Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Whether `all` ends with `tail`; on failure says what the end was instead.
inline ::testing::AssertionResult endsWith(const Lines& all, const Lines& tail) {
    const size_t from = all.size() >= tail.size() ? all.size() - tail.size() : 0;
    if (all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.begin() + static_cast<long>(from))) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "expected to end with:";
    for (const std::string& line : tail) {
        failure << "\n  " << line;
    }
    failure << "\nbut the last " << tail.size() << " of " << all.size() << " are:";
    for (size_t i = from; i < all.size(); ++i) {
        failure << "\n  " << all[i];
    }
    return failure;
}

// Whether no line contains `part`; on failure names the first that does.
// The fake logs a wait that gave up, or a call made under the registry
// lock, as an event: a test asserts there is none.
inline ::testing::AssertionResult noneContains(const Lines& all, const std::string& part) {
    for (const std::string& line : all) {
        if (line.find(part) != std::string::npos) {
            return ::testing::AssertionFailure() << "\"" << line << "\" contains \"" << part << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}
