#pragma once

#include "matkit/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

/** Runs an operation that must fail a toolkit check with the given function and message. */
template <typename Operation>
void expectFailure(Operation&& operation, const std::string& function, const std::string& message)
{
    try
    {
        operation();
        ADD_FAILURE() << "no failure reported; expected '" << message << "' from " << function;
    }
    catch (const matkit::Error& e)
    {
        EXPECT_EQ(e.function(), function);
        EXPECT_EQ(e.message(), message);
    }
}

/** A case description as a test name: every character other than a letter or digit becomes "_". */
inline std::string caseName(std::string description)
{
    for (auto& c : description)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return description;
}
