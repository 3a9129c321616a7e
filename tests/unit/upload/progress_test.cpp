/*
 * Checks the JSON written for upload progress and the events sent through the shell. A fake shell
 * records each emit as a line of text, so the order and exact payloads can be compared.
 */
#include "upload/progress.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "shell/fake_shell.hpp"

namespace vantrel {
namespace {

TEST(UploadProgress, PhaseThenPercentWithNonFinitePercentAsNull) {
    EXPECT_EQ(upload_progress_json({"Uploading...", 50}), R"({"phase":"Uploading...","percent":50.0})");
    EXPECT_EQ(upload_progress_json({"Preparing capture...", 5}), R"({"phase":"Preparing capture...","percent":5.0})");
    // JSON has no spelling for NaN or infinity, so null keeps the payload parseable.
    EXPECT_EQ(upload_progress_json({"x", std::numeric_limits<double>::quiet_NaN()}), R"({"phase":"x","percent":null})");
    EXPECT_EQ(upload_progress_json({"x", -std::numeric_limits<double>::infinity()}), R"({"phase":"x","percent":null})");
}

TEST(UploadProgress, EventsGoToEveryPageAndFailedSendsAreIgnored) {
    FakeShell shell;
    send_progress(shell, "Converting to GIF...", 20);
    send_upload_complete(shell);
    // The fake logs an emit even when told to fail it, so the third entry shows that the send was
    // tried and its failure did not reach the caller.
    shell.fail_on("emit", "no pages");
    send_progress(shell, "Uploading...", 50);
    EXPECT_EQ(shell.log(), (std::vector<std::string>{
                               R"(emit upload-progress {"phase":"Converting to GIF...","percent":20.0})",
                               "emit upload-complete null",
                               R"(emit upload-progress {"phase":"Uploading...","percent":50.0})",
                           }));
}

}  // namespace
}  // namespace vantrel
