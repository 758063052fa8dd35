// Start at login and "Send with Zorva" as desktop entries in a folder of the
// test's own: the entries' texts, the Exec quoting, the switches on and off
// and the machine-wide entry that is only looked at.
#include "platform/desktop_entries.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;

// Each want is a raw string, so its backslashes are literally what the Exec line must hold. Two
// layers of escaping meet here: the quoted argument puts a backslash before a quote, dollar,
// backtick or backslash, and the entry file's string rules then double each backslash.
TEST(DesktopEntries, ExecArgumentQuoting) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Traced for /a\b: the one backslash becomes two inside the quotes, then four in the file. A
  // dollar ends up with two backslashes before it. A percent sign is doubled instead, since a
  // single one would start a field code such as %F.
  const Case cases[] = {
      {"/usr/bin/zorva_gui", R"("/usr/bin/zorva_gui")"},
      {"/opt/My Apps/zorva", R"("/opt/My Apps/zorva")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/zorva", R"("/100%%/zorva")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.want) << c.path;
}

TEST(DesktopEntries, EntryTexts) {
  EXPECT_EQ(autostart_entry_text("/opt/z/zorva_gui"),
            "[Desktop Entry]\nType=Application\nName=Zorva\nComment=Fast, secure peer-to-peer file transfer\n"
            "Exec=\"/opt/z/zorva_gui\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // %F stands outside the quotes so that the launcher expands it to the chosen files; within them
  // it would not be a reliable field code. inode/directory offers the entry for folders too, and
  // NoDisplay keeps it out of the menus.
  EXPECT_EQ(send_entry_text("/opt/z/zorva_gui"),
            "[Desktop Entry]\nType=Application\nName=Send with Zorva\nExec=\"/opt/z/zorva_gui\" %F\n"
            "MimeType=application/octet-stream;inode/directory;\nNoDisplay=true\nTerminal=false\n");
}

class DesktopDirsTest : public ::testing::Test {
 protected:
  // Only paths are set here and none of the folders is created, so the switches must create what
  // they need and lookups must cope with missing folders.
  void SetUp() override {
    dirs.config_home = tmp / "config";
    dirs.data_home = tmp / "data";
    dirs.data_dirs = {tmp / "sys1", tmp / "sys2"};
  }
  zorva::test::TempDir tmp;
  DesktopDirs dirs;
};

TEST_F(DesktopDirsTest, AutostartOnAndOff) {
  EXPECT_FALSE(autostart_enabled(dirs));
  ASSERT_TRUE(enable_autostart(dirs, "/opt/z/zorva_gui"));
  const fs::path entry = tmp / "config" / "autostart" / "zorva.desktop";
  EXPECT_EQ(autostart_entry_path(dirs), entry);
  EXPECT_EQ(zorva::test::read_file(entry), autostart_entry_text("/opt/z/zorva_gui"));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(autostart_enabled(dirs));
  // An entry the session is told to skip counts as off.
  zorva::test::write_file(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  EXPECT_FALSE(autostart_enabled(dirs));
  zorva::test::write_file(entry, "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(autostart_enabled(dirs));
  // The file still exists here, so being on depends on its content and not on its presence alone.
  zorva::test::write_file(entry, "not an entry\n");
  EXPECT_FALSE(autostart_enabled(dirs));
  ASSERT_TRUE(disable_autostart(dirs));
  EXPECT_FALSE(fs::exists(entry));
  // Switching off what is not there is no failure.
  EXPECT_TRUE(disable_autostart(dirs));
}

TEST_F(DesktopDirsTest, AutostartFailureNamesTheFolder) {
  // A file where the folder must be.
  fs::create_directories(tmp / "config");
  // A plain file in the folder's place makes the switch fail whatever rights the test runs with,
  // unlike a read-only folder, which root could still write to.
  zorva::test::write_file(tmp / "config" / "autostart", "x");
  const auto done = enable_autostart(dirs, "/opt/z/zorva_gui");
  // Must stop the test here, because the error read next exists only on failure.
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text.find((tmp / "config" / "autostart").string()), std::string::npos) << done.error().text;
}

TEST_F(DesktopDirsTest, SendEntryAndTheMachineWideOne) {
  EXPECT_FALSE(send_entry_installed(dirs));
  ASSERT_TRUE(install_send_entry(dirs, "/opt/z/zorva_gui"));
  EXPECT_EQ(zorva::test::read_file(tmp / "data" / "applications" / "zorva-send.desktop"),
            send_entry_text("/opt/z/zorva_gui"));
  EXPECT_TRUE(send_entry_installed(dirs));
  // The user's own copy under data_home must not count as machine-wide.
  EXPECT_FALSE(send_entry_machine_wide(dirs));
  ASSERT_TRUE(remove_send_entry(dirs));
  EXPECT_FALSE(send_entry_installed(dirs));

  // Installed for all users: found, never removed by the user's switch.
  fs::create_directories(tmp / "sys2" / "applications");
  // The entry sits in the second data folder while the first does not exist, so the search has to
  // go on past a miss.
  zorva::test::write_file(tmp / "sys2" / "applications" / "zorva-send.desktop", send_entry_text("/usr/bin/zorva_gui"));
  EXPECT_TRUE(send_entry_installed(dirs));
  EXPECT_TRUE(send_entry_machine_wide(dirs));
  // Succeeds although the user's own entry is already gone.
  ASSERT_TRUE(remove_send_entry(dirs));
  EXPECT_TRUE(send_entry_installed(dirs));
  EXPECT_TRUE(fs::exists(tmp / "sys2" / "applications" / "zorva-send.desktop"));
}

TEST(DesktopEntries, DirsFromTheEnvironment) {
  // A fixed HOME keeps the expected fallback paths independent of the account running the test.
  zorva::test::EnvVar home("HOME", "/home/u");
  {
    zorva::test::EnvVar c("XDG_CONFIG_HOME", nullptr);
    zorva::test::EnvVar d("XDG_DATA_HOME", nullptr);
    zorva::test::EnvVar dd("XDG_DATA_DIRS", nullptr);
    const DesktopDirs d0 = desktop_dirs_from_env();
    EXPECT_EQ(d0.config_home, "/home/u/.config");
    EXPECT_EQ(d0.data_home, "/home/u/.local/share");
    EXPECT_EQ(d0.data_dirs, (std::vector<fs::path>{"/usr/local/share", "/usr/share"}));
  }
  // Relative values are ignored, as the base-directory rules say.
  zorva::test::EnvVar c("XDG_CONFIG_HOME", "relative/cfg");
  zorva::test::EnvVar d("XDG_DATA_HOME", "/x/data");
  // Splits at the colons into /s1, an empty part, rel and /s2; the empty and relative parts are
  // dropped and the order of the rest is kept.
  zorva::test::EnvVar dd("XDG_DATA_DIRS", "/s1::rel:/s2");
  const DesktopDirs d1 = desktop_dirs_from_env();
  // The relative value gives way to the default under HOME; it is not joined to HOME or the
  // working folder.
  EXPECT_EQ(d1.config_home, "/home/u/.config");
  EXPECT_EQ(d1.data_home, "/x/data");
  EXPECT_EQ(d1.data_dirs, (std::vector<fs::path>{"/s1", "/s2"}));
}

}  // namespace
}  // namespace zorva::gui
