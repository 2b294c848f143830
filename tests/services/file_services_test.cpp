// The image store, the folder listing and repository discovery.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "db/models/image.hpp"
#include "services/files/filesystem.hpp"
#include "services/files/image_store.hpp"
#include "task_test_support.hpp"
#include "utils/runtime.hpp"

namespace orvanta::test {
namespace {

namespace files = services::files;
using db::models::Image;
using files::ImageError;
using files::ImageStore;

class ImageStoreTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        store_ = std::make_unique<ImageStore>(db_, root_ / "cache" / "images");
    }

    Image store(const std::string& bytes, const std::string& name) { return await(store_->store_image(bytes, name)); }

    ImageError::Kind store_error(const std::string& bytes, const std::string& name) {
        try {
            store(bytes, name);
        } catch (const ImageError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "stored " << name;
        return ImageError::Kind::ResponseError;
    }

    void age(const Image& image, const std::string& modifier) {
        auto id = image.id;
        await(pool().run([&](db::sqlite::Connection& c) {
            c.execute("UPDATE images SET created_at = datetime('now', ?2) WHERE id = ?1", id, modifier);
        }));
    }

    Uuid make_task() {
        const auto project = make_project(init_repo("images-repo"));
        db::models::CreateTask data;
        data.project_id = project.id;
        data.title = "with image";
        return await(Task::create(pool(), data, Uuid::new_v4())).id;
    }

    std::unique_ptr<ImageStore> store_;
};

TEST_F(ImageStoreTest, NamesAndSizesDecideTheStoredFormat) {
    struct Case {
        std::string name;
        std::string stored_suffix;
    };
    for (const Case& c : std::vector<Case>{{"shot.PNG", ".PNG"}, {"clipboard", ".png"}, {".png", ".png"},
                                           {"a.jpeg", ".jpeg"}, {"v.SVG", ".SVG"}}) {
        const auto image = store("bytes of " + c.name, c.name);
        EXPECT_TRUE(image.file_path.ends_with(c.stored_suffix)) << c.name << " -> " << image.file_path;
        EXPECT_EQ(image.original_name, c.name);
        EXPECT_TRUE(fs::exists(store_->get_absolute_path(image)));
    }
    EXPECT_EQ(store("clip", "clipboard").mime_type, "image/png");
    for (const char* bad : {"photo.", "archive.tar.gz", "x.tiff"}) {
        EXPECT_EQ(store_error("data", bad), ImageError::Kind::InvalidFormat) << bad;
    }
    const std::string maximal(ImageStore::kMaxSizeBytes, 'x');
    EXPECT_EQ(store(maximal, "big.png").size_bytes, static_cast<std::int64_t>(ImageStore::kMaxSizeBytes));
    EXPECT_EQ(store_error(maximal + "y", "big.png"), ImageError::Kind::TooLarge);
    EXPECT_EQ(store("", "empty.png").size_bytes, 0);
}

TEST_F(ImageStoreTest, SameBytesReuseTheRowAndRestoreAMissingFile) {
    const auto first = store("PNGDATA", "a.png");
    const auto again = store("PNGDATA", "b.gif");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.file_path, first.file_path);
    EXPECT_EQ(again.original_name, "a.png");

    const fs::path file = store_->get_absolute_path(first);
    fs::remove(file);
    const auto restored = store("PNGDATA", "c.png");
    EXPECT_EQ(restored.id, first.id);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read(file), "PNGDATA");
}

TEST_F(ImageStoreTest, OrphanCleanUpSparesLinkedAndFreshImages) {
    const auto linked = store("linked", "l.png");
    const auto stale = store("stale", "s.png");
    const auto fresh = store("fresh", "f.png");
    const auto task_id = make_task();
    await(db::models::TaskImage::associate_many_dedup(pool(), task_id, {linked.id}));
    for (const auto* image : {&linked, &stale}) age(*image, "-3 days");

    await(store_->delete_orphaned_images());
    EXPECT_TRUE(await(Image::find_by_id(pool(), linked.id)));
    EXPECT_TRUE(await(Image::find_by_id(pool(), fresh.id)));
    EXPECT_TRUE(fs::exists(store_->get_absolute_path(fresh)));
    EXPECT_FALSE(await(Image::find_by_id(pool(), stale.id)));
    EXPECT_FALSE(fs::exists(store_->get_absolute_path(stale)));
}

TEST_F(ImageStoreTest, DeleteRemovesFileAndRowAndToleratesMissingOnes) {
    const auto image = store("gone", "g.png");
    fs::remove(store_->get_absolute_path(image));
    await(store_->delete_image(image.id));
    EXPECT_FALSE(await(Image::find_by_id(pool(), image.id)));
    await(store_->delete_image(Uuid::new_v4()));
}

TEST_F(ImageStoreTest, CopiesIntoTheWorktreeWithItsIgnoreFile) {
    const fs::path worktree = root_ / "wt";
    fs::create_directories(worktree);
    store_->copy_images(worktree, {});
    EXPECT_FALSE(fs::exists(worktree / ".orvanta-images"));

    const auto a = store("A", "a.png");
    auto missing = store("M", "m.png");
    fs::remove(store_->get_absolute_path(missing));
    store_->copy_images(worktree, {missing, a});
    EXPECT_EQ(read(worktree / ".orvanta-images" / ".gitignore"), "*\n");
    EXPECT_EQ(read(worktree / ".orvanta-images" / a.file_path), "A");
    EXPECT_FALSE(fs::exists(worktree / ".orvanta-images" / missing.file_path));

    write(worktree / ".orvanta-images" / ".gitignore", "edited\n");
    write(worktree / ".orvanta-images" / a.file_path, "kept");
    await(store_->copy_follow_up_images(worktree, {a.id, Uuid::new_v4()}));
    EXPECT_EQ(read(worktree / ".orvanta-images" / ".gitignore"), "edited\n");
    EXPECT_EQ(read(worktree / ".orvanta-images" / a.file_path), "kept");
}

// A repository can commit the images folder, or names in it, as links: the copy
// never writes through them.
TEST_F(ImageStoreTest, CommittedLinksNeverMakeTheCopyWriteElsewhere) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    write(outside / "victim.txt", "mine\n");
    const auto a = store("A", "a.png");

    const fs::path linked = root_ / "wt-linked";
    fs::create_directories(linked);
    fs::create_symlink(outside, linked / ".orvanta-images");
    try {
        store_->copy_images(linked, {a});
        ADD_FAILURE() << "copied through a link out";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.kind(), ImageError::Kind::PathRefused);
        EXPECT_STREQ(e.what(), ".orvanta-images leads out of the worktree");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    const fs::path planted = root_ / "wt-planted";
    fs::create_directories(planted / ".orvanta-images");
    fs::create_symlink(outside / "victim.txt", planted / ".orvanta-images" / "..gitignore.tmp");
    store_->copy_images(planted, {a});
    EXPECT_EQ(read(outside / "victim.txt"), "mine\n");
    EXPECT_EQ(read(planted / ".orvanta-images" / ".gitignore"), "*\n");
    EXPECT_EQ(read(planted / ".orvanta-images" / a.file_path), "A");
    EXPECT_TRUE(fs::is_symlink(planted / ".orvanta-images" / "..gitignore.tmp"));
}

// The images folder swapped for a link to an outside folder, as fast as it can,
// while images are copied: nothing ever lands outside, and every copy that does not
// happen is refused for where the folder leads, never an I/O failure.
TEST_F(ImageStoreTest, AFolderSwappedForALinkNeverLeadsTheCopyOut) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    const fs::path worktree = root_ / "wt";
    fs::create_directories(worktree / ".orvanta-images");
    fs::create_symlink(outside, worktree / "alt");
    const auto a = store("A", "a.png");
    // Held across the swaps, so the copies can be removed from the real folder only.
    const int real = ::open((worktree / ".orvanta-images").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        const std::string d = (worktree / ".orvanta-images").string(), alt = (worktree / "alt").string();
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
            ++flips;
        }
    });
    int copied = 0, refused = 0;
    std::map<std::string, int> others;
    for (int i = 0; i < 2000; ++i) {
        try {
            store_->copy_images(worktree, {a});
            ++copied;
        } catch (const ImageError& e) {
            if (e.kind() == ImageError::Kind::PathRefused) ++refused;
            else ++others[e.what()];
        }
        ::unlinkat(real, a.file_path.c_str(), 0);
        ::unlinkat(real, ".gitignore", 0);
    }
    stop = true;
    flipper.join();
    ::close(real);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 0);
    EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
    EXPECT_GT(flips.load(), 100);
    EXPECT_GT(copied, 0);
    EXPECT_GT(refused, 0);
}

TEST(ImageLinksTest, LinksIntoTheImageFolderBecomeAbsolute) {
    struct Case {
        const char* prompt;
        const char* expected;
    };
    const Case cases[] = {
        {"see ![shot](.orvanta-images/a.png) here", "see ![shot](/w/.orvanta-images/a.png) here"},
        {"![](.orvanta-images/x.gif)", "![](/w/.orvanta-images/x.gif)"},
        {"![a](./.orvanta-images/a.png)", "![a](./.orvanta-images/a.png)"},
        {"![a](images/a.png)", "![a](images/a.png)"},
        {"![a](.orvanta-images/)", "![a](.orvanta-images/)"},
        {"![a](.orvanta-images/a b.png)", "![a](.orvanta-images/a b.png)"},
        {"![1](.orvanta-images/1.png) and ![2](.orvanta-images/2.png)",
         "![1](/w/.orvanta-images/1.png) and ![2](/w/.orvanta-images/2.png)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ImageStore::canonicalise_image_paths(c.prompt, "/w"), c.expected);
}

// ---- folders and repositories ----

class FilesystemTest : public GitFixture {};

TEST_F(FilesystemTest, ListingPutsFoldersFirstAndHidesDotNames) {
    const fs::path dir = root_ / "list";
    for (const char* d : {"Zed", "B"}) fs::create_directories(dir / d);
    for (const char* f : {"c.txt", "a", ".hidden"}) write(dir / f, "");
    write(dir / "B" / ".git", "gitdir: elsewhere\n");
    fs::create_directory_symlink(dir / "Zed", dir / "link");
    const auto listing = files::FilesystemService::list_directory(dir);
    std::vector<std::string> names;
    for (const auto& e : listing.entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "Zed", "a", "c.txt", "link"}));
    EXPECT_TRUE(listing.entries[0].is_git_repo);
    EXPECT_FALSE(listing.entries[4].is_directory);
    EXPECT_EQ(listing.current_path, dir.string());

    struct Bad {
        fs::path path;
        const char* message;
    };
    for (const Bad& b : std::vector<Bad>{{dir / "missing", "Directory does not exist"},
                                         {dir / "a", "Path is not a directory"}}) {
        try {
            files::FilesystemService::list_directory(b.path);
            ADD_FAILURE() << b.path;
        } catch (const files::FilesystemError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST_F(FilesystemTest, DiscoveryFindsNestedRepositoriesWithinDepthAndRules) {
    const fs::path w = root_ / "w";
    const auto repo_at = [&](const fs::path& p) {
        fs::create_directories(p);
        git(p, {"init", "-q"});
    };
    repo_at(w / "a");
    repo_at(w / "a" / "vendor" / "b");
    repo_at(w / "node_modules" / "c");
    repo_at(w / "one" / "two" / "three");
    repo_at(w / "one" / "two" / "three" / "four");  // four levels below w
    write(w / "a" / ".gitignore", "skipped/\n");
    repo_at(w / "a" / "skipped");
    fs::create_directory_symlink(w, w / "a" / "loop");
    const auto token = std::make_shared<std::atomic<bool>>(false);
    std::set<std::string> found;
    for (const auto& e : files::FilesystemService::list_git_repos_inner({w, w / "a"}, 3, token)) {
        EXPECT_TRUE(found.insert(fs::relative(e.path, w).string()).second) << "twice: " << e.path;
        EXPECT_TRUE(e.last_modified.has_value());
    }
    EXPECT_EQ(found, (std::set<std::string>{"a", "a/vendor/b", "one/two/three"}));

    // A start folder is never filtered; a cancelled walk keeps only what it has.
    EXPECT_EQ(files::FilesystemService::list_git_repos_inner({w / "node_modules" / "c"}, 3, token).size(), 1u);
    token->store(true);
    EXPECT_TRUE(files::FilesystemService::list_git_repos_inner({w}, 3, token).empty());
}

TEST_F(FilesystemTest, DiscoveryOrdersByAgeAndHonoursTheHardLimit) {
    const fs::path w = root_ / "w";
    for (const char* name : {"old", "new"}) {
        fs::create_directories(w / name);
        git(w / name, {"init", "-q"});
    }
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(w / "old", hour_ago);
    auto repos = utils::runtime::block_on(files::FilesystemService::list_git_repos_with_timeout(
        {w}, std::chrono::milliseconds(800), std::chrono::milliseconds(1200), 3));
    ASSERT_EQ(repos.size(), 2u);
    EXPECT_EQ(repos[0].name, "new");
    EXPECT_EQ(repos[1].name, "old");

    for (int i = 0; i < 600; ++i) fs::create_directories(w / "new" / ("d" + std::to_string(i % 30)) / std::to_string(i));
    try {
        utils::runtime::block_on(files::FilesystemService::list_git_repos_with_timeout(
            {w}, std::chrono::milliseconds(0), std::chrono::milliseconds(0), 3));
        ADD_FAILURE() << "the walk beat a hard limit of zero";
    } catch (const files::FilesystemError& e) {
        EXPECT_STREQ(e.what(), "Failed to read directory: Operation forcibly terminated due to hard timeout");
    }
}

TEST_F(FilesystemTest, CommonStartFoldersAreTheProjectFoldersFirst) {
    const fs::path home = root_ / "home";
    for (const char* d : {"work", "repos", "Music", "node_modules", ".hidden"}) fs::create_directories(home / d);
    write(root_ / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    auto starts = files::FilesystemService::common_start_folders();
    if (!starts.empty() && starts.front() == fs::current_path()) starts.erase(starts.begin());
    std::vector<std::string> names;
    for (const auto& s : starts) names.push_back(s.lexically_relative(home).string());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "repos");
    EXPECT_EQ(names[1], "work");
    for (const char* never : {"Music", "node_modules", ".hidden"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "repos"), 1);
}

// A FIFO where the user's folder names should be is passed over, never waited on.
TEST_F(FilesystemTest, AFifoInPlaceOfTheFolderNamesIsPassedOver) {
    const fs::path home = root_ / "home";
    fs::create_directories(home / "repos");
    fs::create_directories(root_ / "config");
    const fs::path names_file = root_ / "config" / "user-dirs.dirs";
    fs::remove(names_file);
    ASSERT_EQ(::mkfifo(names_file.c_str(), 0600), 0);
    auto listing = std::async(std::launch::async, [] { return files::FilesystemService::common_start_folders(); });
    const bool answered = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
        // Let the stuck reader go: a writer that opens and closes ends its wait.
        const int fd = ::open(names_file.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(answered);
    const auto starts = listing.get();
    EXPECT_NE(std::find(starts.begin(), starts.end(), home / "repos"), starts.end());
}

}  // namespace
}  // namespace orvanta::test
