// The admin library methods on small books roots, the delete that stays
// deleted across a restart, and the forced re-embed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/env/env.hpp"
#include "embedder_sdk/blocking.hpp"
#include "library/books/book_list.hpp"
#include "library/library/config_sync.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/admin/admin_dispatch.hpp"
#include "server/admin/admin_test_support.hpp"

namespace orvo::server::admin {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Jobs run at once on the calling thread, so a test sees their end.
AdminRuntime inline_runtime(AdminHooks hooks = {}) {
  AdminRuntime r;
  // Returning true reports the job as accepted, as a real pool would, although it has already
  // finished. Output captured around a call therefore holds the job's log lines too.
  r.start_job = [](std::function<void()> job) {
    job();
    return true;
  };
  r.hooks = std::move(hooks);
  return r;
}

// Calls go through admin_rpc_dispatch as JSON text, so the tests cover method lookup and the reply
// envelope along with the methods themselves.
class AdminLibraryTest : public ::testing::Test {
 protected:
  // The root is named but not created, so a test starts with no books root unless it makes one.
  AdminLibraryTest() : root_(dir_.path() / "books") {
    // Nothing creates this socket, so store calls have no server to reach until a test puts in an
    // app state with its own embedder.
    context_ = testing_support::context_for(root_, "unix://" + (dir_.path() / "no-embedder.sock").string());
  }
  const AppState& app() const { return *context_->app_state; }
  // The result, or the error object as {"code", "message"}.
  Value call(std::string_view method, const Value& params, const AdminRuntime& runtime = {}) {
    const std::string body = core::json::dump(Value{{"id", 1}, {"method", method}, {"params", params}});
    auto parsed = core::json::parse(admin_rpc_dispatch(*context_, runtime, body));
    // An unreadable reply becomes null, which matches none of the expected values and shows up as
    // a failed comparison.
    if (!parsed.ok()) return Value();
    return parsed->contains("result") ? (*parsed)["result"] : (*parsed)["error"];
  }
  static Value error(std::int32_t code, std::string message) { return Value{{"code", code}, {"message", message}}; }

  // Must stay declared before root_, which is built from its path, as members are initialised in
  // the order of their declaration.
  TempDir dir_;
  fs::path root_;
  std::shared_ptr<AdminContext> context_;
};

// Neither the root nor any parameters exist here; the answer must be an empty list and not an
// error.
TEST_F(AdminLibraryTest, ListOfAMissingRootIsEmpty) {
  EXPECT_EQ(call("admin.library.list", Value()), (Value{{"libraries", Value::array()}}));
}

// Sets up one library without a config and one with just a config, so the fallbacks and the stored
// values are both seen.
TEST_F(AdminLibraryTest, ListCountsAndDisplayNames) {
  // The hidden directory counts and file.txt does not, so books comes to 2: .hidden and b1.
  fs::create_directories(root_ / "plain" / "books" / ".hidden");
  fs::create_directories(root_ / "plain" / "books" / "b1");
  write_file(root_ / "plain" / "books" / "file.txt", "x");
  fs::create_directories(root_ / "plain" / "collections" / "c1");
  // With no page files on disk, the 12 pages reported below can come from this state file alone.
  write_file(root_ / "plain" / "doctree.toml", "collections = [\"c1\"]\nlast_scan_ts = 5\ntotal_pages = 12\n");
  // An empty display name is stored on purpose: it must be shown as it is and not replaced by a
  // derived one.
  write_file(root_ / "empty" / "library.toml", "name = \"empty\"\ndisplay_name = \"\"\n");
  // A hidden directory directly below the root is no library, which is why the size expected below
  // is 2 and not 3.
  fs::create_directories(root_ / ".secret");

  // The list takes no parameters, so text in their place must do no harm.
  const Value list = call("admin.library.list", Value("ignored"));
  ASSERT_EQ(list["libraries"].size(), 2u) << list.dump();
  // Reading by index relies on the names coming back sorted: "empty" before "plain".
  const Value& empty = list["libraries"][0];
  EXPECT_EQ(empty["name"], "empty");
  EXPECT_EQ(empty["display_name"], "");
  EXPECT_EQ(empty["has_config"], true);
  const Value& plain = list["libraries"][1];
  EXPECT_EQ(plain, (Value{{"books", 2},
                          {"collections", 1},
                          {"display_name", library::library_display_name("plain")},
                          {"has_config", false},
                          {"name", "plain"},
                          {"pages", 12},
                          {"path", (root_ / "plain").string()}}));
  // The library just listed is not found here, because get needs a library.toml.
  EXPECT_EQ(call("admin.library.get", Value{{"name", "plain"}}), error(-32602, "Library 'plain' not found"));
}

// Covers missing, mistyped and malformed names. Create answers a malformed one with "Invalid
// library name", the other methods with "not found".
TEST_F(AdminLibraryTest, NameRules) {
  struct Case {
    std::string method;
    Value params;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"admin.library.get", Value::array({"x"}), error(-32602, "Missing 'name' parameter")},
      {"admin.library.delete", Value{{"name", 3}}, error(-32602, "Missing 'name' parameter")},
      {"admin.library.get", Value{{"name", ".."}}, error(-32602, "Library '..' not found")},
      {"admin.library.update", Value{{"name", "a/b"}}, error(-32602, "Library 'a/b' not found")},
      {"admin.library.delete", Value{{"name", ""}}, error(-32602, "Library '' not found")},
      {"admin.library.rescan", Value{{"name", "."}}, error(-32602, "Library '.' not found")},
      {"admin.library.reembed", Value{{"name", "missing"}}, error(-32602, "Library 'missing' not found")},
      {"admin.library.create", Value{{"name", "../escape"}}, error(-32602, "Invalid library name '../escape'")},
      // Control characters would split the log lines that name the library.
      {"admin.library.create", Value{{"name", "line\nfeed"}}, error(-32602, "Invalid library name 'line\nfeed'")},
      {"admin.library.create", Value{{"name", "car\rriage"}}, error(-32602, "Invalid library name 'car\rriage'")},
      {"admin.library.create", Value{{"name", "tab\t"}}, error(-32602, "Invalid library name 'tab\t'")},
      {"admin.library.create", Value{{"name", "del\x7f"}}, error(-32602, "Invalid library name 'del\x7f'")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
  // The error text alone does not show that the disk was left alone. Joined to the root,
  // "../escape" would land beside books, in the temporary directory, so that place is checked.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(root_ / "line\nfeed"));
}

// Follows one library through its life: create over an existing directory, a second create that is
// refused, and updates with good and mistyped fields.
TEST_F(AdminLibraryTest, CreateGetUpdate) {
  // Present before the create and without a library.toml, so the create must accept the directory
  // and keep its contents.
  fs::create_directories(root_ / "docs" / "collections" / "kept");
  // Two wrong types are mixed in: display_name 5 falls back to "docs", and the text entry in scans
  // becomes a source with nothing set.
  const Value created = call("admin.library.create",
                             Value{{"name", "docs"},
                                   {"display_name", 5},
                                   {"scans", Value::array({Value{{"git_url", "https://example.org/r.git"}, {"pull", true}},
                                                           "not an object"})}});
  EXPECT_EQ(created, (Value{{"name", "docs"}, {"ok", true}, {"path", (root_ / "docs").string()}}));
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "collections" / "kept"));
  // The test did not make this directory, so it has to result from the create.
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "books"));
  // The same call is refused now, since the first one wrote library.toml.
  EXPECT_EQ(call("admin.library.create", Value{{"name", "docs"}}), error(-32602, "Library 'docs' already exists"));

  // No scan has run, so collections is null and both numbers are 0. The second source shows what
  // the text entry turned into.
  const Value got = call("admin.library.get", Value{{"name", "docs"}});
  EXPECT_EQ(got, (Value{{"display_name", "docs"},
                        {"name", "docs"},
                        {"path", (root_ / "docs").string()},
                        {"scans", Value::array({Value{{"git_url", "https://example.org/r.git"},
                                                      {"path", nullptr},
                                                      {"pull", true},
                                                      {"reset", false}},
                                                Value{{"git_url", nullptr}, {"path", nullptr}, {"pull", false},
                                                      {"reset", false}}})},
                        {"state", Value{{"collections", nullptr}, {"last_scan_ts", 0}, {"total_pages", 0}}}}));

  // One call with a good and a bad field: the display name is taken, while scans as text is
  // ignored and does not fail the call.
  EXPECT_EQ(call("admin.library.update", Value{{"name", "docs"}, {"display_name", "Docs"}, {"scans", "no"}}),
            (Value{{"ok", true}}));
  // Still two sources, which shows that the mistyped scans did not clear the list.
  EXPECT_EQ(call("admin.library.get", Value{{"name", "docs"}})["scans"].size(), 2u);
  // An empty array is a valid value and does clear the list. No display name is sent, so "Docs"
  // from the previous update must survive.
  EXPECT_EQ(call("admin.library.update", Value{{"name", "docs"}, {"scans", Value::array()}}), (Value{{"ok", true}}));
  const Value updated = call("admin.library.get", Value{{"name", "docs"}});
  EXPECT_EQ(updated["display_name"], "Docs");
  EXPECT_EQ(updated["scans"], Value::array());
}

TEST_F(AdminLibraryTest, UpdateWritesOnlyToTheRequestedLibrary) {
  // A stored name pointing elsewhere must not steer the write.
  write_file(root_ / "mine" / "library.toml", "name = \"../../outside\"\ndisplay_name = \"Mine\"\n");
  // A neighbour whose config must read the same after the update.
  write_file(root_ / "other" / "library.toml", "name = \"other\"\ndisplay_name = \"Other\"\n");
  EXPECT_EQ(call("admin.library.update", Value{{"name", "mine"}, {"display_name", "Still mine"}}), (Value{{"ok", true}}));
  // The stored name climbs two levels from the root. The root is books inside the temporary
  // directory, so the write would land beside that directory, which the second check covers; this
  // one covers a single level up.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
  EXPECT_FALSE(fs::exists(root_.parent_path().parent_path() / "outside"));
  // Loaded by the requested name, which shows that the update went back into the directory it was
  // read from.
  auto mine = library::load_library_config(root_, "mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->display_name, "Still mine");
  EXPECT_EQ(library::load_library_config(root_, "other")->display_name, "Other");
}

// Deletes two entries that are not plain directories: a file, which is refused, and a link, which
// goes without its target.
TEST_F(AdminLibraryTest, DeleteForms) {
  write_file(root_ / "afile", "x");
  const Value failed = call("admin.library.delete", Value{{"name", "afile"}});
  EXPECT_EQ(failed["code"], -32603);
  // rfind with position 0 tests for a prefix; the rest of the message is the system's error text
  // and is left open.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("Failed to delete: ", 0), 0u) << failed.dump();

  fs::create_directories(dir_.path() / "target" / "books");
  fs::create_directories(root_);
  fs::create_directory_symlink(dir_.path() / "target", root_ / "link");
  // The fixture's embedder socket does not exist, and the delete still answers ok, because trouble
  // with the stored config is logged as a warning and not returned.
  EXPECT_EQ(call("admin.library.delete", Value{{"name", "link"}}), (Value{{"ok", true}}));
  // symlink_status asks about the link itself, so a link left behind would be found whatever its
  // target is.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "target" / "books"));
}

// Puts a library into the places a delete must clear, namely disk, store, book list, names and
// indexed set, deletes it and then repeats the start-up sync. A second library, "kept", shows that
// the delete goes no further.
TEST_F(AdminLibraryTest, DeletedLibraryStaysDeletedAfterARestart) {
  testing_support::Embedder embedder(dir_.path());
  ASSERT_TRUE(embedder.running());
  // The context is given a changed copy of its app state, so later calls use the running embedder
  // and these names.
  auto app = std::make_shared<AppState>(*context_->app_state);
  app->embedder_url = embedder.url();
  app->library_names = {{"gone", "Gone"}, {"kept", "Kept"}};
  library::publish_library_names(app->library_names);  // as the start-up does
  context_->app_state = app;

  ASSERT_EQ(call("admin.library.create", Value{{"name", "gone"}, {"display_name", "Gone"}})["ok"], true);
  ASSERT_EQ(call("admin.library.create", Value{{"name", "kept"}, {"display_name", "Kept"}})["ok"], true);
  testing_support::write_book(root_, "gone", "book1", "Gone Book", {"p1"});
  testing_support::write_book(root_, "kept", "book2", "Kept Book", {"p1"});
  library::sync_library_configs(root_, embedder.url());  // the start-up mirror into the store
  library::rebuild_book_list(root_);
  // Marked by hand, as no indexing runs in this test; without it the check after the delete would
  // hold trivially.
  library::mark_namespace_indexed("gone");

  EXPECT_EQ(call("admin.library.delete", Value{{"name", "gone"}}), (Value{{"ok", true}}));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  // The book list was rebuilt with both libraries on disk, so this shows that the delete refreshed
  // it.
  for (const auto& b : library::current_book_list()) EXPECT_NE(b.namespace_, "gone");
  EXPECT_FALSE(library::current_library_names(app->library_names).contains("gone"));
  EXPECT_TRUE(library::current_library_names(app->library_names).contains("kept"));
  EXPECT_FALSE(library::namespace_indexed("gone"));

  // The next start: the store restores configs that have no library.toml.
  library::sync_library_configs(root_, embedder.url());
  // Had the store kept its record, the sync would have written the directory back at this point.
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_TRUE(fs::exists(root_ / "kept" / "library.toml"));
  EXPECT_FALSE(library::library_display_names(root_).contains("gone"));
}

// Checks the order of export and list rebuild with a hook that writes a book, then the log line of
// a hook that fails.
TEST_F(AdminLibraryTest, RescanRunsTheExportThenRebuildsTheBookList) {
  fs::create_directories(root_ / "lib");
  int exports = 0;
  AdminHooks hooks;
  // Writes one book where a real export would, and counts its calls so that a repeated export is
  // noticed.
  hooks.export_all_books = [&](const std::shared_ptr<const AppState>& app) -> core::Result<fs::path, std::string> {
    ++exports;
    testing_support::write_book(app->libraries_dir, "lib", "fresh", "Fresh", {"p"});
    return app->libraries_dir;
  };
  // Taken while the library is still empty, so "fresh" can enter the list just by the rebuild
  // inside the job.
  library::rebuild_book_list(root_);
  testing::internal::CaptureStdout();
  // The reply says "started" even though the job has already run to its end on this thread;
  // capturing its output here needs no waiting.
  EXPECT_EQ(call("admin.library.rescan", Value{{"name", "lib"}}, inline_runtime(hooks)),
            (Value{{"message", "Rescan started for 'lib'"}, {"ok", true}}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exports, 1);
  EXPECT_NE(printed.find("[rescan:lib] Rescan triggered for library 'lib'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[rescan:lib] Rescan complete in "), std::string::npos) << printed;
  ASSERT_EQ(library::current_book_list().size(), 1u);
  EXPECT_EQ(library::current_book_list()[0].name, "fresh");

  // The runtime holds its own copy of the hooks, so the failing one takes effect through the new
  // runtime built for the next call.
  hooks.export_all_books = [](const std::shared_ptr<const AppState>&) -> core::Result<fs::path, std::string> {
    return core::Err{std::string("disk full")};
  };
  // A failed re-scan is logged as an error, which goes to stderr; the two lines of the good run
  // went to stdout.
  testing::internal::CaptureStderr();
  (void)call("admin.library.rescan", Value{{"name", "lib"}}, inline_runtime(hooks));
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("ERROR: [rescan:lib] Rescan failed after "), std::string::npos) << warned;
  EXPECT_NE(warned.find("ms: disk full"), std::string::npos) << warned;
}

// Re-embeds the same unchanged book twice and then searches it, with local servers in place of the
// embedder and the language model.
TEST_F(AdminLibraryTest, ReembedIndexesEveryPageAgain) {
  testing_support::Embedder embedder(dir_.path());
  ASSERT_TRUE(embedder.running());
  testing_support::Llm llm;
  ASSERT_TRUE(llm.running());
  // The environment belongs to the whole process, so values set before the test are kept here and
  // put back once the runs are done.
  const auto old_key = core::env_get("GROQ_API_KEY");
  const auto old_base = core::env_get("GROQ_BASE_URL");
  core::env_set("GROQ_API_KEY", "offline-test-key");
  core::env_set("GROQ_BASE_URL", llm.base_url());
  auto app = std::make_shared<AppState>(*context_->app_state);
  app->embedder_url = embedder.url();
  context_->app_state = app;
  testing_support::write_book(root_, "lib", "roofing", "Roofing", {"intro", "tiles"});
  // In the book list, as an exported book is: searches find listed books only.
  library::rebuild_book_list(root_);

  // The second run is the telling one: the first finds nothing stored and would process both pages
  // even without force.
  std::string runs[2];
  for (std::string& printed : runs) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("admin.library.reembed", Value{{"name", "lib"}}, inline_runtime()),
              (Value{{"message", "Re-embed started for 'lib'"}, {"ok", true}}));
    printed = testing::internal::GetCapturedStdout();
    // The method takes the library out of the indexed set before the job, so a true value here
    // comes from the indexing itself, in both runs.
    EXPECT_TRUE(library::namespace_indexed("lib"));
  }
  // Put back before the output is checked, as the indexing runs that needed the local server are
  // over.
  if (old_key) core::env_set("GROQ_API_KEY", *old_key);
  if (old_base) core::env_set("GROQ_BASE_URL", *old_base);
  for (const std::string& printed : runs) {
    EXPECT_NE(printed.find("[reembed:lib] Force re-embed triggered for library 'lib'"), std::string::npos) << printed;
    // Forced: the second run processes both pages again rather than skipping them as unchanged.
    EXPECT_NE(printed.find("Lazy indexed 'Roofing': 2 pages processed, 0 unchanged"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[reembed:lib] Re-embed complete in "), std::string::npos) << printed;
  }
  // Shows that the pages can be found after two forced runs. The number and order of hits are left
  // open, since they depend on the embeddings.
  const Value hits = call("admin.search", Value{{"query", "how is the roof mended"}, {"library", "lib"}});
  EXPECT_GT(hits["result_count"].get<int>(), 0) << hits.dump();
}

}  // namespace
}  // namespace orvo::server::admin
