#pragma once
#include <gtest/gtest.h>

#include <string>

// Names the rows of a parameterised table by their index.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    return "row" + std::to_string(info.index);
}
