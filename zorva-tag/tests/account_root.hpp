// A fresh configuration root and process state per test, credentials in the
// root's file store, and the account "alice" active: the per-account files
// of the tag client live in `user_dir()`.
#pragma once

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace zorva::tag {

class AliceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZORVA_CONFIG_ROOT", (tmp_.path() / "config").c_str(), 1);
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
    core::set_active_account("alice");
  }
  void TearDown() override {
    core::reset_process_state_for_testing();
    ::unsetenv("ZORVA_CONFIG_ROOT");
  }
  // Alice's profile key is held from now on: her files are sealed.
  static void hold_profile_key() {
    core::ServerProfileKey k;
    k.key.bytes.fill(5);
    k.generation = 1;
    k.account = "alice";
    core::install_profile_key(k);
  }
  std::filesystem::path user_dir() const {
    return tmp_.path() / "config" / "users" / core::account_dir_name("alice");
  }
  test::TempDir tmp_;
};

}  // namespace zorva::tag
