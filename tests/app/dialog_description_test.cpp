/*
 * Pins down what each dialog description hands to the dialog: its kind, its filters and its
 * suggested file name. The filters pass through name_filter_text first, so the table fixes both
 * their order and the exact text with its patterns.
 */
#include "app/dialog_description.h"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

std::vector<std::string> filter_texts(const DialogDescription& d) {
    std::vector<std::string> texts;
    for (const auto& f : d.filters) texts.push_back(name_filter_text(f));
    return texts;
}

TEST(DialogDescription, FiltersAndInitialNames) {
    using Kind = DialogDescription::Kind;
    using Texts = std::vector<std::string>;
    struct Case {
        DialogDescription description;
        Kind kind;
        Texts filters;
        // nullopt means the description must carry no name at all, which is not the same as an
        // empty path. Only the save cases expect a name, and it must come back unchanged.
        std::optional<std::filesystem::path> initial_name;
    };
    const Case cases[] = {
        {open_files_description(), Kind::open_files, {"Images (*.jpg *.jpeg *.png *.webp)"}, std::nullopt},
        {open_folder_description(), Kind::open_folder, {}, std::nullopt},
        {save_file_description("upscaled_1.jpg"),
         Kind::save_file,
         {"JPEG (*.jpg *.jpeg)", "PNG (*.png)"},
         "upscaled_1.jpg"},
        // A PNG name keeps the JPEG filter first.
        {save_file_description("upscaled_2.png"),
         Kind::save_file,
         {"JPEG (*.jpg *.jpeg)", "PNG (*.png)"},
         "upscaled_2.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.description.kind, c.kind);
        EXPECT_EQ(filter_texts(c.description), c.filters);
        EXPECT_EQ(c.description.initial_name, c.initial_name);
    }
}

}  // namespace
}  // namespace velmora::app
