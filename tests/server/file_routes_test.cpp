// The file routes over a real deployment: serving from allowed folders (and every
// way out of them refused), image upload and serving, folder browsing, the
// project search from the index, the quick task search and the automatic project
// set-up.

#include <sys/stat.h>
#include <unistd.h>

#include "db/models/chat.hpp"
#include "db/models/image.hpp"
#include "db/models/task.hpp"
#include "route_fixture.hpp"
#include "server/routes/file_routes.hpp"
#include "services/files/file_service.hpp"
#include "utils/assets.hpp"
#include "utils/json/query.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Percent-encodes a path for use in a query string. Slashes and dots stay as they are, so a ".."
// in a test path reaches the server unchanged. The loop variable is an unsigned char because
// std::isalnum and the table index below both need a non-negative value, also for bytes from 0x80
// up.
std::string encoded(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // High half first, then low half: a space is 0x20, so this appends kHex[2] and kHex[0]
            // and gives "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Finds a header whatever its letter case and returns the value as the server wrote it. The search
// runs on a lower-cased copy of the head, and because lower-casing keeps the length, the offset
// found there is also right in the original. Gives an empty string when the header is absent.
std::string header_of(const HttpReply& reply, const std::string& name) {
    std::string lower_head = reply.head;
    std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), ::tolower);
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    // The leading line break ties the match to the start of a header line, so a name that is only
    // the tail of a longer one does not match.
    const auto at = lower_head.find("\r\n" + key + ": ");
    if (at == std::string::npos) return {};
    // The 4 is the line break before the name plus the colon and blank after it.
    const auto start = at + 4 + key.size();
    return reply.head.substr(start, reply.head.find("\r\n", start) - start);
}

class FileRoutesTest : public RouteFixture {
protected:
    fs::path images_dir() const { return deployment_->image_store()->images_dir(); }

    // Takes a plain path and encodes it, so a path that already holds percent escapes must go
    // through call() directly, or its "%" would become "%25".
    HttpReply serve(const std::string& path) { return call("GET", "/api/filesystem/serve?path=" + encoded(path)); }

    // Posts a hand-built multipart form. A text part named "note" comes first, so each upload also
    // makes the route pass over a part that is not the image. The bytes must not contain the
    // boundary line, which would end the part early.
    HttpReply upload(const std::string& bytes, const std::optional<std::string>& file_name,
                     const std::string& part = "image") {
        const std::string boundary = "XyZboundary";
        std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part + "\"";
        // A missing name leaves the whole attribute out, which is a different request from one
        // with an empty name.
        if (file_name) body += "; filename=\"" + *file_name + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
        return http_request(port_, "POST", "/api/images/upload", body,
                            "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    }
};

TEST_F(FileRoutesTest, ServesImagesOnlyFromAllowedFoldersAndRefusesEveryWayOut) {
    // A chat without a worktree listed first must not hide the worktree of the next one.
    const auto project = registered_project();
    db::models::CreateTask task_data;
    task_data.project_id = project.id;
    task_data.title = "images";
    const auto task = loop_.run(models::Task::create(pool(), task_data, Uuid::new_v4()));
    db::models::CreateChat chat_data(Json{{"executor", "CLAUDE_CODE"}}, "main");
    // This chat gets no container_ref, while the next one does.
    loop_.run(models::Chat::create(pool(), chat_data, task.id));
    const auto with_worktree = loop_.run(models::Chat::create(pool(), chat_data, task.id));
    const fs::path worktree = env_.root() / "wt";
    write_file(worktree / ".orvanta-images" / "shot.png", "PNG-IN-WORKTREE");
    // Only this stored path links the folder to a chat, which is what makes the images below it
    // servable.
    loop_.run(models::Chat::update_container_ref(pool(), with_worktree.id, worktree.string()));

    write_file(images_dir() / "a.png", "PNGBYTES");
    write_file(images_dir() / "v.svg", "<svg><script>alert(1)</script></svg>");
    write_file(env_.root() / "outside" / "secret.png", "SECRET");
    write_file(env_.root() / "outside" / "secret.txt", "SECRET");
    // Both links lie in the allowed folder and end in .png, so the path text alone gives no reason
    // to refuse them. The expected messages differ because the type is judged on the link's
    // target: link.png leads to a .png and fails on its place, named.png leads to a .txt and fails
    // on its type.
    fs::create_symlink(env_.root() / "outside" / "secret.png", images_dir() / "link.png");
    fs::create_symlink(env_.root() / "outside" / "secret.txt", images_dir() / "named.png");
    fs::create_directories(images_dir() / "folder.png");
    // Opening a pipe for reading blocks until a writer comes, and this one has none, so the route
    // has to refuse it by its kind without a plain open.
    ASSERT_EQ(::mkfifo((images_dir() / "pipe.png").c_str(), 0600), 0);
    // Sparse: one byte over the limit without writing 64 MiB.
    write_file(images_dir() / "huge.png", "");
    // The limit is 64 * 1024 * 1024 = 67108864, so the size becomes 67108865, the number in the
    // refusal message below.
    fs::resize_file(images_dir() / "huge.png", services::files::kMaxServedFileBytes + 1);

    const auto ok = serve((images_dir() / "a.png").string());
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, "PNGBYTES");
    EXPECT_EQ(header_of(ok, "Content-Type"), "image/png");
    EXPECT_EQ(header_of(ok, "Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(header_of(ok, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(serve((worktree / ".orvanta-images" / "shot.png").string()).body, "PNG-IN-WORKTREE");

    const auto svg = serve((images_dir() / "v.svg").string());
    ASSERT_EQ(svg.status, 200);
    EXPECT_EQ(header_of(svg, "Content-Type"), "image/svg+xml");
    // The sandbox policy keeps the script inside the SVG from running when a browser opens the
    // file as a page of its own.
    EXPECT_EQ(header_of(svg, "Content-Security-Policy"), "sandbox");

    struct Refusal {
        std::string path;
        int status;
        std::string message;
    };
    const std::string images = images_dir().string();
    // The messages pin the order of the checks as well as the outcome. "a..b.png" does not exist,
    // yet it is refused for its dots and not reported missing. The outside secret.txt fails on
    // type, not on place, so type comes before folder. ".png" counts as a name without an
    // extension, since its only dot is the first character.
    const std::vector<Refusal> refusals = {
        {images + "/../../outside/secret.png", 403, "Path traversal is not allowed"},
        {images + "/a..b.png", 403, "Path traversal is not allowed"},
        {(env_.root() / "outside" / "secret.png").string(), 403, "Access to this file is not allowed"},
        {images + "/link.png", 403, "Access to this file is not allowed"},
        {images + "/named.png", 403, "File type not allowed. Only image files are permitted: png, jpg, jpeg, gif, webp, bmp, svg"},
        {(env_.root() / "outside" / "secret.txt").string(), 403,
         "File type not allowed. Only image files are permitted: png, jpg, jpeg, gif, webp, bmp, svg"},
        {images + "/.png", 403, "File must have a valid image extension"},
        {images + "/missing.png", 404, images + "/missing.png"},
        {images + "/folder.png", 400, "Path is not a file"},
        {images + "/pipe.png", 400, "Path is not a file"},
        {images + "/huge.png", 400, "File too large: 67108865 bytes (max 64MB)"},
    };
    for (const auto& r : refusals) {
        const auto reply = serve(r.path);
        EXPECT_EQ(reply.status, r.status) << r.path << ": " << reply.body;
        EXPECT_EQ(body_of(reply)["message"], r.message) << r.path;
    }
    // An encoded "..": the query is decoded before the check.
    const auto encoded_dots = call("GET", "/api/filesystem/serve?path=" + images + "/%2E%2E/%2e%2e/outside/secret.png");
    // The path was put into the query without encoded(), so that "%2E" reaches the server as a
    // single escape.
    EXPECT_EQ(encoded_dots.status, 403);
}

// Follows one image through its life: upload, a repeat of the same bytes, serving by id and
// deletion. The other uploads use different bytes, so they do not fold into the first image.
TEST_F(FileRoutesTest, ImageUploadDedupServeListAndDelete) {
    const auto first = upload("IMAGEBYTES", std::string("shot.PNG"));
    ASSERT_EQ(first.status, 200) << first.body;
    const Json image = body_of(first)["data"];
    EXPECT_TRUE(image["file_path"].get<std::string>().starts_with(".orvanta-images/"));
    // The stored name keeps the extension's letter case, while the type on the next line is found
    // regardless of case.
    EXPECT_TRUE(image["file_path"].get<std::string>().ends_with(".PNG"));
    EXPECT_EQ(image["mime_type"], "image/png");
    const auto second = upload("IMAGEBYTES", std::string("again.png"));
    // Same bytes under another name give back the first record, so the content decides identity
    // and not the file name.
    EXPECT_EQ(body_of(second)["data"]["id"], image["id"]);
    EXPECT_EQ(body_of(upload("NONAME", std::nullopt))["data"]["original_name"], "image.png");

    const std::string id = image["id"];
    const auto file = call("GET", "/api/images/" + id + "/file");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "IMAGEBYTES");
    // That is 365 days in seconds, against the one hour given to files served by path.
    EXPECT_EQ(header_of(file, "Cache-Control"), "public, max-age=31536000");
    EXPECT_EQ(header_of(file, "X-Content-Type-Options"), "nosniff");

    const auto svg = upload("<svg/>", std::string("v.svg"));
    const auto svg_file = call("GET", "/api/images/" + body_of(svg)["data"]["id"].get<std::string>() + "/file");
    EXPECT_EQ(header_of(svg_file, "Content-Security-Policy"), "sandbox");

    struct Refused {
        HttpReply reply;
        int status;
        std::string message;
    };
    // The requests are sent while this list is being built, in the order written, and the loop
    // only compares the stored replies. "photo." ends in a dot and so has an empty extension. The
    // second case sends a proper image under a field name the route does not look for.
    const std::vector<Refused> refused = {
        {upload("X", std::string("photo.")), 400,
         "This file type is not supported. Please upload an image file (PNG, JPG, GIF, WebP, or BMP)."},
        {upload("X", std::string("a.png"), "other"), 404, "Image not found."},
        {call("GET", "/api/images/" + Uuid::new_v4().to_string() + "/file"), 404, "Image not found."},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.reply.status, r.status) << r.reply.body;
        EXPECT_EQ(body_of(r.reply)["message"], r.message);
    }
    EXPECT_EQ(call("GET", "/api/images/not-a-uuid/file").status, 400);

    // The id belongs to no task, and the answer is still a success.
    EXPECT_EQ(call("GET", "/api/images/task/" + Uuid::new_v4().to_string()).status, 200);
    ASSERT_EQ(call("DELETE", "/api/images/" + id).status, 200);
    // Deleting an image that is already gone succeeds too, so a client may repeat the request.
    EXPECT_EQ(call("DELETE", "/api/images/" + id).status, 200);
    EXPECT_EQ(call("GET", "/api/images/" + id + "/file").status, 404);
}

TEST_F(FileRoutesTest, LargestImageFitsTheUploadLimitAndLargerOnesGet413) {
    // 20 MiB, or 20971520 bytes, the largest accepted file.
    const std::string maximal(20 * 1024 * 1024, 'x');
    const auto ok = upload(maximal, std::string("max.png"));
    ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    EXPECT_EQ(body_of(ok)["data"]["size_bytes"], 20 * 1024 * 1024);
    const auto big = upload(maximal + "y", std::string("big.png"));
    EXPECT_EQ(big.status, 413);
    // Both figures read 20.0 because the size is rounded to one decimal: 20971521 bytes is only
    // one byte over.
    EXPECT_EQ(body_of(big)["message"], "This image is too large (20.0 MB). Maximum file size is 20.0 MB.");
    // A body past what the route reads at all is refused before it is read, in the
    // route's envelope like its other refusals.
    const auto past = upload(maximal + std::string(server::routes::image_upload_body_limit() - maximal.size(), 'z'), std::string("past.png"));
    // The padding makes the file alone as long as the body limit: 20 MiB plus (limit - 20 MiB).
    // The boundaries and the "note" part then carry the whole body past it. This refusal is a 400,
    // unlike the 413 for a file that was read and found too large.
    EXPECT_EQ(past.status, 400) << past.body.substr(0, 200);
    const Json refused = body_of(past);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["message"], "Failed to upload file. Please ensure the file is valid and try again.");
}

TEST_F(FileRoutesTest, FolderListingAndRepositoryDiscovery) {
    const fs::path w = env_.root() / "browse";
    // An empty .git folder is enough to count as a repository here. repo-b lies inside another
    // repository and must still be found, while repo-c sits below node_modules and must not be.
    for (const char* d : {"Zed", "B", "repo-a/.git", "repo-a/vendor/repo-b/.git", "node_modules/repo-c/.git"}) {
        fs::create_directories(w / d);
    }
    write_file(w / "c.txt", "");
    const auto listing = body_of(call("GET", "/api/filesystem/directory?path=" + encoded(w.string())));
    ASSERT_TRUE(listing["success"].get<bool>()) << listing;
    std::vector<std::string> names;
    for (const auto& e : listing["data"]["entries"]) names.push_back(e["name"].get<std::string>());
    // Folders come before files, and letter case is ignored within the folders: plain byte order
    // would put "Zed" ahead of "node_modules".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "node_modules", "repo-a", "Zed", "c.txt"}));
    EXPECT_EQ(listing["data"]["current_path"], w.string());
    // Without a path the listing starts at the home folder, which lies under the test's root.
    EXPECT_EQ(body_of(call("GET", "/api/filesystem/directory"))["data"]["current_path"], (env_.root() / "home").string());
    const auto on_file = call("GET", "/api/filesystem/directory?path=" + encoded((w / "c.txt").string()));
    // A path that cannot be listed is still answered with status 200, and the failure is told only
    // in the body.
    EXPECT_EQ(on_file.status, 200);
    EXPECT_EQ(body_of(on_file)["message"], "Path is not a directory");

    const auto repos = body_of(call("GET", "/api/filesystem/git-repos?path=" + encoded(w.string())));
    // A set, because the order of the discovered repositories is not part of this check.
    std::set<std::string> found;
    for (const auto& e : repos["data"]) found.insert(e["name"]);
    EXPECT_EQ(found, (std::set<std::string>{"repo-a", "repo-b"}));
    EXPECT_EQ(body_of(call("GET", "/api/filesystem/git-repos?path=" + encoded((w / "nope").string())))["message"],
              "Directory does not exist");
}

TEST_F(FileRoutesTest, ProjectSearchAnswersFromTheIndexOnceBuilt) {
    const auto project = registered_project();
    write_file(repo_ / "src" / "search_me.rs", "");
    write_file(repo_ / ".gitignore", "*.log\n");
    // Matches the query by name but is ignored by the .gitignore above, so it must be absent from
    // the normal search.
    write_file(repo_ / "search_me.log", "");
    const std::string target = "/api/projects/" + project.id.to_string() + "/search?q=search_me";
    const Json live = body_of(call("GET", target));
    ASSERT_TRUE(live["success"].get<bool>()) << live;
    const auto& cache = deployment_->file_search_cache();
    // The index is built in the background and keyed by the repository path. Without this wait the
    // second request might not be answered from it.
    ASSERT_TRUE(wait_until([&] { return cache->has_entry(repo_.string()); }, std::chrono::seconds(10)));
    const Json cached = body_of(call("GET", target));
    // Compares the whole reply, so order and every field must agree between the two ways of
    // searching.
    EXPECT_EQ(cached, live);
    ASSERT_EQ(cached["data"].size(), 1u);
    EXPECT_EQ(cached["data"][0]["path"], "src/search_me.rs");
    // In settings mode the ignored search_me.log is listed as well, which makes two results.
    EXPECT_EQ(body_of(call("GET", target + "&mode=settings"))["data"].size(), 2u);
}

TEST_F(FileRoutesTest, SpotlightFindsTasksByTitleOrProject) {
    const auto project = registered_project();
    // "axb" is there to catch a search that treats the underscore of "a_b" as a wildcard for one
    // character.
    for (const char* title : {"Fix the login", "100% done", "a_b", "axb"}) {
        db::models::CreateTask data;
        data.project_id = project.id;
        data.title = title;
        loop_.run(models::Task::create(pool(), data, Uuid::new_v4()));
    }
    // Collects titles into a set, which drops order and repeats. The sizes checked below count
    // tasks only because the four titles are all different.
    const auto titles = [&](const std::string& query) {
        std::set<std::string> out;
        const Json answer = body_of(call("GET", "/api/spotlight" + query));
        for (const auto& r : answer["data"]["results"]) {
            EXPECT_EQ(r["type"], "task");
            out.insert(r["title"]);
        }
        return out;
    };
    EXPECT_EQ(titles("?query=FIX"), (std::set<std::string>{"Fix the login"}));
    EXPECT_EQ(titles("?query=a_b"), (std::set<std::string>{"a_b"}));
    // "%25" is decoded to one percent sign, so the search text is "100%".
    EXPECT_EQ(titles("?query=100%25"), (std::set<std::string>{"100% done"}));
    EXPECT_EQ(titles("?query=demo").size(), 4u);  // the project's name
    // A query of blanks only lists tasks as if nothing had been asked for, and the limit cuts the
    // four down to two.
    EXPECT_EQ(titles("?query=%20%20&limit=2").size(), 2u);
    EXPECT_EQ(titles("?query=%E3%80%80%C2%A0&limit=2").size(), 2u);  // Unicode blanks list too
    // "%2B3" decodes to "+3", and a leading plus is accepted. A bare "+" would not do, since it
    // stands for a blank in a query string.
    EXPECT_EQ(titles("?limit=%2B3").size(), 3u);
    // The largest unsigned 64-bit value is valid and simply returns all four.
    EXPECT_EQ(titles("?limit=18446744073709551615").size(), 4u);
    // Zero means no results and does not fall back to a default.
    EXPECT_EQ(titles("?limit=0").size(), 0u);
}

// The limit is an unsigned 64-bit number: anything else is refused before the search,
// in the query reader's words, and each refusal is logged as one.
TEST_F(FileRoutesTest, SpotlightRefusesALimitThatIsNoUnsignedNumber) {
    // Must exist before the requests, and at trace level, because the refusals are logged at that
    // level.
    const LogCaptureGuard logs(spdlog::level::trace);
    const auto& capture = logs.capture;
    struct Case {
        std::string limit;
        std::string message;
    };
    // The last value is 2 to the power of 64, one more than the largest limit that is accepted.
    const Case cases[] = {
        {"-1", "invalid digit found in string"},
        {"x", "invalid digit found in string"},
        {"1.5", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto reply = call("GET", "/api/spotlight?limit=" + c.limit);
        EXPECT_EQ(reply.status, 400) << c.limit;
        EXPECT_EQ(reply.body, "Failed to deserialize query string: limit: " + c.message) << c.limit;
    }
    const auto logged = capture->find(spdlog::level::trace, "rejecting request");
    // One log line for each case, neither missing nor doubled.
    ASSERT_EQ(logged.size(), std::size(cases));
    EXPECT_EQ(logged[0], "rejecting request status=400 body=\"Failed to deserialize query string: limit: invalid digit "
                         "found in string\" kind=FailedToDeserializeQueryString");
}

TEST_F(FileRoutesTest, AcknowledgingTheDisclaimerRegistersUpToThreeFoundRepositories) {
    const fs::path home = env_.root() / "home";
    for (const char* name : {"one", "two", "three", "four"}) {
        const fs::path repo = home / "repos" / name;
        fs::create_directories(repo);
        sh("git init -q -b main && echo x > f && git add f && git commit -q -m init", repo);
    }
    const fs::path saved = fs::current_path();
    // An empty folder, so the search of the working folder adds no repositories of its own to the
    // count.
    fs::create_directories(env_.root() / "elsewhere");
    fs::current_path(env_.root() / "elsewhere");  // the working folder is searched too
    // Writes the flag as false first, so that the second request is a real change from false to
    // true each time this is called. Only the reply to that second request is returned.
    const auto acknowledge = [&] {
        Json config = utils::json::to_json(deployment_->config()->read());
        config["disclaimer_acknowledged"] = false;
        call("PUT", "/api/config", config.dump());
        config["disclaimer_acknowledged"] = true;
        return call("PUT", "/api/config", config.dump());
    };
    ASSERT_EQ(acknowledge().status, 200);
    EXPECT_TRUE(loop_.run(models::Project::find_all(pool())).empty());  // the fixture disables it

    ::unsetenv("DISABLE_AUTO_PROJECT_SETUP");
    ASSERT_EQ(acknowledge().status, 200);
    const auto projects = loop_.run(models::Project::find_all(pool()));
    // The working folder belongs to the whole process, so it is put back before the results are
    // judged.
    fs::current_path(saved);
    // Four repositories exist under the home folder, so the fourth shows that the set-up stops at
    // three. Which three are taken is left open.
    EXPECT_EQ(projects.size(), 3u);
    for (const auto& p : projects) EXPECT_EQ(p.git_repo_path.parent_path(), home / "repos");
}

}  // namespace
}  // namespace orvanta::testing
