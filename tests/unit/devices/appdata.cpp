// Moves the application-data folder before the first test and removes it after the last.
#include <gtest/gtest.h>

#include "appdata.h"

namespace {

class AppDataEnvironment : public ::testing::Environment {
public:
    void SetUp() override { devtest::AppDataRoot(); }
    void TearDown() override {
        boost::system::error_code error;
        boost::filesystem::remove_all(devtest::AppDataRoot(), error);
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new AppDataEnvironment);

}  // namespace
