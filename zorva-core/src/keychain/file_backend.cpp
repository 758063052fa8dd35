// Credential store of last resort: one private JSON file in the configuration
// root, {"<service>": {"<item>": "<text>"}}, mode 0600, replaced whole under
// an flock on "credentials.lock" so that programs changing it at the same
// time lose no item.
#include <zorva/core/atomic_file.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/user_dirs.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

class FileBackend final : public CredentialBackend {
 public:
  Status open(std::string_view, std::string_view) override {
    ZORVA_TRY(config_root());
    return {};
  }

  // Takes neither the mutex nor the flock. A missing service, a missing item or a value of the
  // wrong JSON type gives an empty optional; only an unreadable or malformed file is an error.
  Result<std::optional<std::string>> get(std::string_view service, std::string_view item) override {
    fs::path root = ZORVA_TRY(config_root());
    auto all = ZORVA_TRY(load(root));
    auto s = all.find(std::string(service));
    if (s == all.end() || !s->is_object()) return std::optional<std::string>{};
    auto i = s->find(std::string(item));
    if (i == s->end() || !i->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(i->get<std::string>());
  }

  Status set(std::string_view service, std::string_view item, std::string_view text) override {
    return change(service, item, &text, nullptr);
  }

  Result<bool> remove(std::string_view service, std::string_view item) override {
    bool removed = false;
    ZORVA_TRY(change(service, item, nullptr, &removed));
    return removed;
  }

  std::string_view kind() const override { return "file"; }

 private:
  static fs::path file_of(const fs::path& root) { return root / "credentials.json"; }

  // A file that does not exist yet counts as an empty store. Any other read error or malformed
  // content fails, which also stops apply() from replacing a file it could not understand.
  static Result<nlohmann::json> load(const fs::path& root) {
    fs::path path = file_of(root);
    int err = 0;
    auto text = read_whole_file(path, err);
    if (!text) {
      if (err == ENOENT) return nlohmann::json::object();
      return fail(path.string() + ": " + system_error_text(err));
    }
    // With false as the last argument a syntax error yields a discarded value instead of an
    // exception.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(path.string() + ": not a credential file");
    return j;
  }

  // Shared path of set() and remove(): a non-null text stores it, a null text removes the item,
  // and then removed must point to a bool.
  Status change(std::string_view service, std::string_view item, const std::string_view* text,
                bool* removed) {
    fs::path root = ZORVA_TRY(config_root());
    std::lock_guard local(mutex_);
    // The lock sits on a file of its own because the credential file is replaced: a lock held on
    // the old file would not stop a program that opens the new one.
    fs::path lock_path = root / "credentials.lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(lock_path.string() + ": " + system_error_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // Saved first, since close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(lock_path.string() + ": " + system_error_text(err));
      }
    }
    // Reading, changing and writing all happen under the lock; a load before it could miss another
    // program's item and write the file back without it.
    Status result = apply(root, service, item, text, removed);
    ::close(fd);  // releases the flock
    return result;
  }

  static Status apply(const fs::path& root, std::string_view service, std::string_view item,
                      const std::string_view* text, bool* removed) {
    auto all = ZORVA_TRY(load(root));
    std::string s(service), i(item);
    if (text != nullptr) {
      // operator[] creates a missing service as null, so this test covers both a new service and
      // one whose value is not an object.
      if (!all[s].is_object()) all[s] = nlohmann::json::object();
      all[s][i] = std::string(*text);
    } else {
      auto it = all.find(s);
      // The tests run left to right, so erase() is reached only on an object. Nothing to remove is
      // a success, and the file is not rewritten.
      if (it == all.end() || !it->is_object() || it->erase(i) == 0) {
        *removed = false;
        return {};
      }
      *removed = true;
      // Removing the last item takes its service along: {"a": {"x": "1"}} without x becomes {}.
      if (it->empty()) all.erase(it);
    }
    std::string out;
    // dump() throws when a string is not valid UTF-8; the file is then still untouched.
    try {
      out = all.dump(2);
    } catch (const std::exception& e) {
      return fail(std::string("text cannot be stored: ") + e.what());
    }
    auto written = write_file_atomic(file_of(root), out, ".zvtmp", 0600);
    if (!written) {
      const auto& f = written.error();
      return fail((f.step == AtomicWriteFailure::Step::Write ? "write " + f.temp_path.string()
                                                              : "rename " + file_of(root).string()) +
                  ": " + system_error_text(f.error));
    }
    return {};
  }

  std::mutex mutex_;  // flock does not serialise threads sharing one process
};

}  // namespace

std::shared_ptr<CredentialBackend> make_file_backend() { return std::make_shared<FileBackend>(); }

}  // namespace zorva::core
