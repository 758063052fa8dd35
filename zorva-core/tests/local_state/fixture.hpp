// A fresh configuration root (ZORVA_CONFIG_ROOT) and fresh process-wide state
// for every test of the local-state modules; credentials go to the private
// file store of that root.
#pragma once

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorva::core::testing {

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ZORVA_CONFIG_ROOT")) saved_root_ = old;
    ::setenv("ZORVA_CONFIG_ROOT", root().c_str(), 1);
    reset_process_state_for_testing();
    set_credential_backend(make_file_backend());
  }
  void TearDown() override {
    reset_process_state_for_testing();
    if (saved_root_) {
      ::setenv("ZORVA_CONFIG_ROOT", saved_root_->c_str(), 1);
    } else {
      ::unsetenv("ZORVA_CONFIG_ROOT");
    }
  }

  std::filesystem::path root() const { return tmp_.path() / "config"; }
  std::filesystem::path user_path(const std::string& account) const {
    return root() / "users" / account_dir_name(account);
  }

  static ServerProfileKey server_key(const std::string& account, std::uint8_t fill = 7,
                                     std::uint32_t generation = 3) {
    ServerProfileKey k;
    k.key.bytes.fill(fill);
    k.generation = generation;
    k.account = account;
    return k;
  }
  // Activates `account` and installs a profile key for it.
  static void unlock(const std::string& account, std::uint8_t fill = 7, std::uint32_t generation = 3) {
    set_active_account(account);
    install_profile_key(server_key(account, fill, generation));
    ASSERT_TRUE(profile_key().has_value());
  }

 private:
  test::TempDir tmp_;
  std::optional<std::string> saved_root_;
};

}  // namespace zorva::core::testing
