/*
 * Checks how a command name and its JSON text become one reply, either a JSON text or an error.
 * The tests hand `dispatch` a host made of an executor and optional dialogs, and collect what
 * comes back in `Replies`. The choice of executor controls the time at which the work runs: queued
 * until asked for, at once on the caller's thread, or not allowed at all. This lets a test see
 * whether an answer came from the call itself or from the background task. Bad names and
 * unreadable argument text are refused before the executor is used, while the commands' results
 * come from the task.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace velmora::commands {
namespace {

// Holds background tasks until the test runs them.
struct QueuedExecutor {
    // Tasks in the order they were handed over; a test may check the number waiting here.
    std::vector<std::function<void()>> tasks;
    // The returned function keeps a pointer to this object, so the queue must stay in place until
    // the last call through it.
    Executor executor() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    // Takes the waiting tasks out before running them, so a task that queues another does not
    // change the vector being walked; the new one waits for the next call. Each task runs once, on
    // the test's own thread.
    void run_all() {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& task : pending) task();
    }
};

// Runs the task before `dispatch` returns, so the reply can be checked right after the call. It
// cannot show whether the reply came from the task or from the call itself.
Executor inline_executor() {
    return [](std::function<void()> task) { task(); };
}

// For calls that must be refused on the caller's thread. It marks the test as failed and drops the
// task, so the reply would be missing as well.
Executor forbidden_executor() {
    return [](std::function<void()>) { ADD_FAILURE() << "command was handed to the background executor"; };
}

// Dialogs with prepared answers instead of windows. An empty optional, as from a dialog closed
// without a choice, must arrive as JSON null.
struct FakeDialogs : Dialogs {
    std::vector<std::filesystem::path> files;
    std::optional<std::filesystem::path> folder;
    std::optional<std::filesystem::path> saved;
    // The name last passed to `save_file`, which proves that the argument reached the dialog.
    std::filesystem::path asked_filename;
    // Makes `open_files` fail, to show that an exception in a dialog turns into an error reply.
    bool throw_on_open = false;

    std::vector<std::filesystem::path> open_files() override {
        if (throw_on_open) throw std::runtime_error("dialog crashed");
        return files;
    }
    std::optional<std::filesystem::path> open_folder() override { return folder; }
    std::optional<std::filesystem::path> save_file(const std::filesystem::path& filename) override {
        asked_filename = filename;
        return saved;
    }
};

// Every reply a call produced, in order.
struct Replies {
    // Replies are appended and never overwritten, so a second reply to the same call shows up as a
    // wrong count.
    std::vector<Result<std::string>> got;
    // The callback points back to this object, which therefore has to outlive the background task
    // and not only the call to `dispatch`.
    Reply reply() {
        return [this](Result<std::string> r) { got.push_back(std::move(r)); };
    }
    // Expects one reply and that it is an error. Otherwise it returns a marker text, so the
    // caller's comparison fails with something readable.
    std::string only_error() const {
        EXPECT_EQ(got.size(), 1u);
        // The check above only records a failure and goes on, so the count is tested again before
        // the first element is read.
        if (got.size() != 1 || got[0]) return "<no single error reply>";
        return got[0].error();
    }
    // Counterpart of `only_error` for successful calls; an unexpected error is returned with its
    // text, so it appears in the failed comparison.
    std::string only_value() const {
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1 || !got[0])
            return got.size() == 1 ? "<error: " + got[0].error() + ">" : "<no single reply>";
        return *got[0];
    }
};

TEST(Dispatch, UnknownNamesAreNotFoundWithTheExactReceivedName) {
    // Near misses of real names: spaces, a newline, other capitals, a letter too many, a prefix
    // and the empty name. None may be trimmed or matched loosely, and the message repeats the name
    // unchanged.
    for (const std::string name : {"copy_file ", "Copy_File", " copy_file", "copy_filex", "copy", "", "detect_gpu\n",
                                   "upscale", "UPSCALE_IMAGE"}) {
        Replies replies;
        dispatch(Host{{}, forbidden_executor(), nullptr}, name, "{}", replies.reply());
        EXPECT_EQ(replies.only_error(), "command " + name + " not found");
    }
}

TEST(Dispatch, CopyFileArgumentErrorsInKeyOrder) {
    // Arguments are read in the order src, dst and the first problem is reported: with both
    // missing it is src, and with src of the wrong type the missing dst is not mentioned. Empty
    // text counts as an object without keys, and key names are case-sensitive.
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"{}", "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
        {"", "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
        {R"({"dst":"b.png"})",
         "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
        {R"({"src":"a.png"})",
         "invalid args `dst` for command `copy_file`: command copy_file missing required key dst"},
        {R"({"src":5})", "invalid args `src` for command `copy_file`: invalid type: integer 5, expected a string"},
        {R"({"src":"a.png","dst":null})",
         "invalid args `dst` for command `copy_file`: invalid type: null, expected a string"},
        // An argument key given twice counts with its last value.
        {R"({"src":5,"src":"a.png"})",
         "invalid args `dst` for command `copy_file`: command copy_file missing required key dst"},
        {R"({"SRC":"a.png","dst":"b.png"})",
         "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
    };
    for (const auto& c : cases) {
        Replies replies;
        dispatch(Host{{}, inline_executor(), nullptr}, "copy_file", c.args, replies.reply());
        EXPECT_EQ(replies.only_error(), c.error) << c.args;
    }
}

TEST(Dispatch, CopyFileWithBadSourceCopiesNothing) {
    // The destination is valid and only the source is wrong, so a copy begun before all arguments
    // were read would leave a file behind.
    test::ScratchDir dir;
    const auto dst = dir / "out.png";
    const std::string args = nlohmann::json{{"src", 5}, {"dst", dst.string()}}.dump();
    Replies replies;
    dispatch(Host{{}, inline_executor(), nullptr}, "copy_file", args, replies.reply());
    EXPECT_EQ(replies.only_error(),
              "invalid args `src` for command `copy_file`: invalid type: integer 5, expected a string");
    EXPECT_FALSE(std::filesystem::exists(dst));
}

// A copy waits for the device: it never runs on the caller's thread (the window's event thread).
TEST(Dispatch, CopyFileRepliesNullFromTheBackgroundTask) {
    test::ScratchDir dir;
    test::write_text(dir / "in.bin", "some bytes");
    const std::string args =
        nlohmann::json{{"src", (dir / "in.bin").string()}, {"dst", (dir / "out.png").string()}}.dump();
    QueuedExecutor queue;
    Replies replies;
    dispatch(Host{{}, queue.executor(), nullptr}, "copy_file", args, replies.reply());
    // No reply and no file before the queue runs: reading, writing and answering all belong to the
    // task.
    EXPECT_TRUE(replies.got.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    queue.run_all();
    EXPECT_EQ(replies.only_value(), "null");
    EXPECT_EQ(test::read_bytes(dir / "out.png"), test::read_bytes(dir / "in.bin"));

    // The text for a missing source depends on the system, so the test only asks that there is one
    // and that no destination appears.
    Replies missing;
    const std::string missing_args =
        nlohmann::json{{"src", (dir / "absent.png").string()}, {"dst", (dir / "x.png").string()}}.dump();
    dispatch(Host{{}, inline_executor(), nullptr}, "copy_file", missing_args, missing.reply());
    EXPECT_FALSE(missing.only_error().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

TEST(Dispatch, ArgumentTextThatIsNoObjectFailsTheWholeCall) {
    // Text that is not valid JSON, or valid JSON other than an object, is refused before the
    // executor is used, even for commands that take no arguments. The word null is refused too,
    // although empty text is accepted.
    const struct {
        const char* name;
        const char* args;
        const char* error_start;
    } cases[] = {
        {"copy_file", "{bad", "invalid args for command `copy_file`: [json.exception.parse_error.101] parse error"},
        {"detect_gpu", R"({"a":1)",
         "invalid args for command `detect_gpu`: [json.exception.parse_error.101] parse error"},
        {"upscale_image", "[1]", "invalid args for command `upscale_image`: invalid type: array, expected an object"},
        {"open_files_dialog", "5",
         "invalid args for command `open_files_dialog`: invalid type: integer 5, expected an object"},
        {"get_gpu_info", "null", "invalid args for command `get_gpu_info`: invalid type: null, expected an object"},
    };
    for (const auto& c : cases) {
        Replies replies;
        dispatch(Host{{}, forbidden_executor(), nullptr}, c.name, c.args, replies.reply());
        // Only the beginning is compared, because the JSON library's message continues with the
        // position and details of the error.
        EXPECT_TRUE(replies.only_error().starts_with(c.error_start)) << replies.only_error();
    }
}

// The probes wait for outside tools: they never run on the caller's thread either.
TEST(Dispatch, HardwareCommandsReplyFromTheBackgroundTask) {
    // The values depend on the machine, so only the keys and their order are fixed.
    const struct {
        const char* name;
        std::vector<std::string> keys;
    } cases[] = {
        {"get_gpu_info", {"available", "name", "mode"}},
        {"detect_gpu", {"has_cuda", "has_vulkan", "gpu_name", "vram_mb", "recommended_engine", "vulkan_device", "vulkan_device_type"}},
    };
    for (const auto& c : cases) {
        QueuedExecutor queue;
        Replies replies;
        // An unknown argument key is ignored and does not make the call fail.
        dispatch(Host{{}, queue.executor(), nullptr}, c.name, R"({"ignored":true})", replies.reply());
        EXPECT_TRUE(replies.got.empty()) << c.name;
        queue.run_all();
        // The ordered JSON type keeps the keys as they stand in the text; the default type would
        // sort them and hide a changed order.
        const auto reply = nlohmann::ordered_json::parse(replies.only_value());
        std::vector<std::string> keys;
        for (const auto& item : reply.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys) << reply.dump();
    }
}

TEST(Dispatch, DialogCommandsReplyFromTheBackgroundTask) {
    // Shared by all the cases; each setup sets only the field that its own command reads.
    FakeDialogs dialogs;
    const struct {
        const char* name;
        const char* args;
        std::function<void(FakeDialogs&)> setup;
        const char* reply;
    } cases[] = {
        {"open_files_dialog", "",
         [](FakeDialogs& d) {
             // The second path is built from UTF-8 explicitly, since a plain narrow string would
             // be read in the system's code page on Windows. The reply must hold the name as
             // UTF-8.
             d.files = {"/a/x.png", test::utf8_path("/b/ü.jpg")};
         },
         R"(["/a/x.png","/b/ü.jpg"])"},
        {"open_files_dialog", R"({"extra":[1,2],"filename":5})", [](FakeDialogs& d) { d.files = {}; }, "[]"},
        {"open_folder_dialog", "{}", [](FakeDialogs& d) { d.folder = "/out"; }, R"("/out")"},
        {"open_folder_dialog", "{}", [](FakeDialogs& d) { d.folder.reset(); }, "null"},
        {"save_file_dialog", R"({"filename":"cat.png"})", [](FakeDialogs& d) { d.saved = "/s/cat.png"; },
         R"("/s/cat.png")"},
        {"save_file_dialog", R"({"filename":"cat.png"})", [](FakeDialogs& d) { d.saved.reset(); }, "null"},
    };
    for (const auto& c : cases) {
        c.setup(dialogs);
        QueuedExecutor queue;
        Replies replies;
        dispatch(Host{{}, queue.executor(), &dialogs}, c.name, c.args, replies.reply());
        EXPECT_TRUE(replies.got.empty()) << c.name << " replied before its task ran";
        // A fatal check, because without exactly one task the run below would say nothing about
        // the dialog.
        ASSERT_EQ(queue.tasks.size(), 1u);
        queue.run_all();
        EXPECT_EQ(replies.only_value(), c.reply) << c.name;
    }
    // Left by the save cases above; the filename 5 given to the open dialog was never used, as
    // that command takes no such argument.
    EXPECT_EQ(dialogs.asked_filename, "cat.png");
}

TEST(Dispatch, DialogErrors) {
    FakeDialogs throwing;
    throwing.throw_on_open = true;
    // The order of the checks shows in the save cases: a missing or mistyped filename is reported
    // even when there are no dialogs at all. A null pointer stands for a program without a window.
    const struct {
        const char* name;
        const char* args;
        Dialogs* dialogs;
        const char* error;
    } cases[] = {
        {"open_files_dialog", "{}", nullptr, "Dialoge sind ohne Fenster nicht verfügbar"},
        {"open_folder_dialog", "{}", nullptr, "Dialoge sind ohne Fenster nicht verfügbar"},
        {"save_file_dialog", R"({"filename":"a.jpg"})", nullptr, "Dialoge sind ohne Fenster nicht verfügbar"},
        {"save_file_dialog", "{}", nullptr,
         "invalid args `filename` for command `save_file_dialog`: command save_file_dialog missing required key "
         "filename"},
        {"save_file_dialog", R"({"filename":["a"]})", &throwing,
         "invalid args `filename` for command `save_file_dialog`: invalid type: array, expected a string"},
        {"open_files_dialog", "{}", &throwing, "dialog crashed"},
    };
    for (const auto& c : cases) {
        QueuedExecutor queue;
        Replies replies;
        dispatch(Host{{}, queue.executor(), c.dialogs}, c.name, c.args, replies.reply());
        // Works for errors given by the call as well as by the task; when nothing was queued, this
        // does nothing.
        queue.run_all();
        EXPECT_EQ(replies.only_error(), c.error) << c.name << " " << c.args;
    }
}

TEST(Dispatch, UpscaleArgumentErrorsComeFromTheTask) {
    // The inner request is stricter than the outer arguments: a repeated field is an error there,
    // while a repeated outer key takes its last value. A scale of 256 is one above what an
    // unsigned byte holds. A request may also be an array read by position, in which case its
    // length is checked: 4 elements are too few for the image request, and 10 too many for the
    // batch.
    const struct {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"upscale_image", "{}",
         "invalid args `request` for command `upscale_image`: command upscale_image missing required key request"},
        {"upscale_image", R"({"request":{"input_path":"a","output_path":"b","model":"m","scale":256}})",
         "invalid args `request` for command `upscale_image`: invalid value: integer 256, expected u8"},
        {"upscale_image", R"({"request":{"input_path":"a","output_path":"b","model":"m","model":"n","scale":4}})",
         "invalid args `request` for command `upscale_image`: duplicate field `model`"},
        {"upscale_image", R"({"request":["a","b","m",4]})",
         "invalid args `request` for command `upscale_image`: invalid length 4, expected struct UpscaleRequest with 9 "
         "elements"},
        {"upscale_batch", R"({"request":{"input_paths":[],"output_dir":"o","model":"m"}})",
         "invalid args `request` for command `upscale_batch`: missing field `scale`"},
        {"upscale_batch", R"({"request":[[],"o","m",4,null,null,null,null,null,null]})",
         "invalid args `request` for command `upscale_batch`: invalid length 10, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        QueuedExecutor queue;
        Replies replies;
        dispatch(Host{{}, queue.executor(), nullptr}, c.name, c.args, replies.reply());
        // Nothing is answered yet, so the request is read in the task and not on the caller's
        // thread.
        EXPECT_TRUE(replies.got.empty());
        queue.run_all();
        EXPECT_EQ(replies.only_error(), c.error) << c.args;
    }
}

TEST(Dispatch, CompleteRequestsReachTheirBodies) {
    test::ScratchDir dir;
    // A path that does not exist gives an error that only the job can produce, without any real
    // picture work.
    const std::string missing = (dir / "absent.png").string();
    const std::string image_args =
        nlohmann::json{
            {"request",
             {{"input_path", missing}, {"output_path", (dir / "o.jpg").string()}, {"model", "m"}, {"scale", 4}}}}
            .dump();
    QueuedExecutor queue;
    Replies image;
    dispatch(Host{{}, queue.executor(), nullptr}, "upscale_image", image_args, image.reply());
    queue.run_all();
    // The pipeline's own answer, not an argument error.
    const std::string error = image.only_error();
    EXPECT_FALSE(error.starts_with("invalid args")) << error;
    // Finding the path in the text shows that the request's field arrived intact.
    EXPECT_NE(error.find(missing), std::string::npos) << error;

    // An empty list is a valid batch: it succeeds with zero counts and does not count as an
    // argument error.
    const std::string batch_args = nlohmann::json{
        {"request",
         {{"input_paths", nlohmann::json::array()},
          {"output_dir", (dir / "out").string()},
          {"model", "m"},
          {"scale", 2}}}}.dump();
    Replies batch;
    dispatch(Host{{}, queue.executor(), nullptr}, "upscale_batch", batch_args, batch.reply());
    queue.run_all();
    // Compared as text, so the order of the keys is fixed as well as the zeros.
    EXPECT_EQ(batch.only_value(), R"({"total":0,"success":0,"failed":0,"results":[],"skipped":0})");
    // The output folder is created even though there is nothing to write into it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
}

TEST(Dispatch, BackgroundCallsDoNotWaitForEachOther) {
    test::ScratchDir dir;
    QueuedExecutor queue;
    Replies first, second;
    // Builds a batch with no inputs; only the output folder differs between the two calls.
    const auto args = [&](const char* sub) {
        return nlohmann::json{{"request",
                               {{"input_paths", nlohmann::json::array()},
                                {"output_dir", (dir / sub).string()},
                                {"model", "m"},
                                {"scale", 2}}}}
            .dump();
    };
    dispatch(Host{{}, queue.executor(), nullptr}, "upscale_batch", args("a"), first.reply());
    dispatch(Host{{}, queue.executor(), nullptr}, "upscale_batch", args("b"), second.reply());
    // Both tasks wait side by side, so the second call was accepted before the first had started.
    EXPECT_EQ(queue.tasks.size(), 2u);
    queue.run_all();
    EXPECT_EQ(first.got.size(), 1u);
    EXPECT_EQ(second.got.size(), 1u);
}

TEST(Dispatch, BackgroundTaskRepliesFromItsOwnThread) {
    std::vector<std::jthread> threads;
    FakeDialogs dialogs;
    dialogs.folder = "/out";
    // Carries the replying thread's id together with the reply, so both can be checked on the
    // test's thread.
    std::promise<std::pair<std::thread::id, Result<std::string>>> replied;
    {
        // The host lives only in this block and may be gone before the new thread gets to its
        // work, so the task has to hold what it needs itself.
        Host host{{}, [&](std::function<void()> task) { threads.emplace_back(std::move(task)); }, &dialogs};
        dispatch(host, "open_folder_dialog", "{}", [&](Result<std::string> r) {
            replied.set_value({std::this_thread::get_id(), std::move(r)});
        });
    }  // the task must not need the host
    // Blocks until the reply arrives, so the comparisons below need no other synchronisation.
    auto [thread, reply] = replied.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(reply.value_or(""), R"("/out")");
}

TEST(Dispatch, ExactlyOneReplyWhenTheExecutorRefusesOrIsMissing) {
    FakeDialogs dialogs;
    dialogs.folder = "/f";
    Replies refused;
    // This executor throws without running the task. The caller must still get an answer, with the
    // exception's text after the name of the command.
    dispatch(Host{{}, [](std::function<void()>) { throw std::runtime_error("pool is full"); }, &dialogs},
             "open_folder_dialog", "{}", refused.reply());
    EXPECT_EQ(refused.only_error(), "command open_folder_dialog could not be started: pool is full");

    // An executor that runs the task and then throws must not cause a second reply.
    Replies ran_then_threw;
    dispatch(Host{{},
                  [](std::function<void()> task) {
                      // The reply is sent here, before the exception. The call must then swallow
                      // the exception and not add "could not be started" as a second reply.
                      task();
                      throw std::runtime_error("late");
                  },
                  &dialogs},
             "open_folder_dialog", "{}", ran_then_threw.reply());
    EXPECT_EQ(ran_then_threw.only_value(), R"("/f")");

    Replies inline_run;
    // Without an executor the task runs within the call, so the reply is already there when
    // `dispatch` returns.
    dispatch(Host{{}, nullptr, &dialogs}, "open_folder_dialog", "{}", inline_run.reply());
    EXPECT_EQ(inline_run.only_value(), R"("/f")");
}

}  // namespace
}  // namespace velmora::commands
