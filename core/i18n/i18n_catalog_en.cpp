// English texts of the message catalog, grouped by the area of the window that uses them.
#include <string>

#include "core/base/constants.h"
#include "core/i18n/i18n.h"

namespace core {

namespace {

// Runs once, while the entries table is first filled; afterwards tr hands out the stored copy. It
// is a function and not a literal because the program name and version are joined in from the
// constants. The text has no placeholders, so it is meant to be looked up without arguments.
std::string _about_text_en() {
    // The chain has to start from a std::string: + then appends at each step, whereas two plain
    // character pointers or literals cannot be added. The quoted pieces after APP_VERSION are
    // joined by the compiler into one literal, so a piece that continues a sentence must end with
    // its own space and a paragraph break needs its own "\n".
    return std::string(APP_NAME) + " v" + APP_VERSION +
           "\n\n"
           "Fully offline batch video watermark removal: select a region, choose Smart Fill / "
           "Blur / Mosaic.\n"
           "Supports MP4/MOV/AVI/MKV/WMV/FLV/WEBM/TS and more, audio kept intact.\n"
           "Draw watermark boxes right on the preview, then batch process.";
}

// Takes two arguments in one call: {0} is the FFmpeg version and {1} the e-mail address for source
// requests. With just one argument, {1} has no match, _format gives up and the whole notice
// appears with both placeholders still in it. A literal brace added here has to be doubled for the
// same reason. The pieces form one string, so each needs its trailing space or "\n". The other
// language must use the same numbers with the same meaning, because the caller passes one argument
// list whatever the language; the order in the sentence may differ.
const char* const kThirdPartyEn =
    "License obligations of the components listed below apply to those components only. "
    "This application runs FFmpeg as a separate program, through child processes and pipes. "
    "That is mere aggregation: the application's own code is not a derivative work of "
    "FFmpeg.\n"
    "\n"
    "FFmpeg\n"
    "Executables: ffmpeg.exe / ffprobe.exe in the program's ffmpeg folder\n"
    "Version: {0}\n"
    "Builder: BtbN FFmpeg-Builds (https://github.com/BtbN/FFmpeg-Builds)\n"
    "License: GNU General Public License v3 (GPL-3.0); the full text is in "
    "LICENSE-FFmpeg.txt inside the program folder.\n"
    "Source code: https://ffmpeg.org/download.html and the build scripts at "
    "https://github.com/BtbN/FFmpeg-Builds\n"
    "Written offer: for at least three years from the date you received this program, any "
    "recipient may obtain a complete machine-readable copy of the corresponding FFmpeg source "
    "code (including its build scripts) for no more than the reasonable cost of distribution, "
    "by e-mailing {1}.\n"
    "\n"
    "Other components: Qt 6 (LGPL-3.0, dynamically linked), OpenCV (Apache-2.0), "
    "libx264 / libx265 (GPL), libvpx / libaom (BSD), FreeType (FreeType License).";

// Takes one argument, the folder that holds the installed licence texts. {0} means something else
// here than in the notice above, and _format does not object to surplus arguments: given that
// notice's list, it would print the version where the folder belongs and drop the address. The
// file names in brackets point into that folder, so they have to change together with the
// installed files. Components and their licences are plain text here; nothing derives them from
// the build, so a library that is added, replaced or dropped needs an edit in this notice.
const char* const kThirdPartyLinuxEn =
    "License obligations of the components listed below apply to those components only. "
    "Their licence texts are installed with the program in:\n"
    "{0}\n"
    "\n"
    "FFmpeg\n"
    "The ffmpeg and ffprobe programs of this system (on Debian and Ubuntu the ffmpeg "
    "package) are run as separate programs, through child processes and pipes; this build "
    "does not include them. That is mere aggregation: the application's own code is not a "
    "derivative work of FFmpeg.\n"
    "License: GNU General Public License v2 or later, as the distribution builds it "
    "(GPL-2.txt, FFmpeg-copyright.txt). Source code: https://ffmpeg.org/download.html or the "
    "distribution's source package.\n"
    "\n"
    "Qt 6 (Core, Gui, Widgets)\n"
    "The system's libraries, dynamically linked.\n"
    "License: GNU Lesser General Public License v3 (LGPL-3.txt, GPL-3.txt).\n"
    "\n"
    "OpenCV (core, imgproc, photo, video, imgcodecs)\n"
    "The system's libraries, dynamically linked.\n"
    "License: Apache License 2.0 (Apache-2.0.txt).\n"
    "\n"
    "Inpainting code derived from OpenCV\n"
    "Smart Fill's Navier-Stokes and Telea inpainting is a re-implementation derived from "
    "OpenCV 4.6 (modules/photo/src/inpaint.cpp), Copyright (C) 2000, Intel Corporation, and "
    "the OpenCV contributors.\n"
    "License: 3-clause BSD License (OpenCV-inpaint-BSD-3-Clause.txt).\n"
    "\n"
    "FreeType\n"
    "The system's library, dynamically linked; draws the text watermark.\n"
    "License: FreeType License (FreeType-copyright.txt).\n"
    "\n"
    "DejaVu Sans\n"
    "The built-in fallback font of the text watermark (DejaVu fonts 2.37), compiled into "
    "the program.\n"
    "License: Bitstream Vera / DejaVu font licence (DejaVu-fonts.txt).";

}  // namespace

// Source table of the English catalog, which is also the fallback for the other language: a key
// missing or left empty here has nothing behind it and appears on screen as the bare key.
// _count_key looks here as well to decide whether a singular form exists. The order and grouping
// of entries are for the reader, since the table is turned into a hash; a key entered twice is not
// reported, and the later text wins.
const std::vector<CatalogEntry>& _catalog_entries_en() {
    // Placeholders are numbered by the order of the caller's arguments, so a text may use them in
    // another order, as "log_detect_found" does, or repeat one: "log_short_output" with "a.mp4",
    // 10 and 8 puts 8 in two places. "_one" entries serve a count of 1: with the count also passed
    // as argument, 1 gives "Added 1 video" and 3 gives "Added 3 videos". Texts such as
    // "log_exported" have no placeholder, so an argument passed with them would vanish. Keys
    // starting with "why_" and most with "err_" are named in tr_engine and have to be renamed
    // there too.
    static const std::vector<CatalogEntry> entries{
        // Application frame and top bar
        {"app_subtitle", APP_TAGLINE_EN},
        {"tb_help", "Help"},
        {"help_language", "Language / 语言"},
        {"help_about", "About"},
        {"help_third_party", "Third-Party Notices"},
        {"tb_website", "Official Website"},
        {"btn_start", "Start Processing"},
        {"btn_cancel", "Cancel"},
        {"grp_features", "Features"},
        {"grp_params", "Parameters"},
        {"menu_remove", "Remove Watermark"},
        {"menu_add", "Add Watermark"},
        {"progress_idle", "Ready"},
        {"log_toggle", "Log"},
        {"log_title", "Processing Log"},
        {"btn_export_log", "Export Log"},
        {"status_none", "None"},
        {"statusbar_fmt", "Videos: {0}    |    Current: {1}"},

        // About, notices, language switch, log export
        {"about_title", "About"},
        {"about_text", _about_text_en()},
        {"third_party_title", "Third-Party Licenses & Notices"},
        {"msg_third_party", kThirdPartyEn},
        {"msg_third_party_linux", kThirdPartyLinuxEn},
        {"btn_close", "Close"},
        {"lang_switch_title", "Language"},
        {"lang_switch_msg", "Language changed. Restart now to apply?"},
        {"dlg_export_log", "Export log"},
        {"filter_text", "Text files (*.txt)"},
        {"dlg_export_fail", "Export Failed"},
        {"log_exported", "Log exported: "},

        // Output settings
        {"grp_output", "Output Settings"},
        {"out_dir", "Output Folder"},
        {"btn_browse", "Browse"},
        {"dlg_outdir", "Select output folder"},
        {"naming", "Naming"},
        {"naming_suffix", "name_processed"},
        {"naming_prefix", "new_name"},
        {"naming_sequence", "Video_0001"},
        {"out_format", "Output Format"},
        {"fmt_original", "Keep Original"},
        {"fmt_mp4", "Convert to MP4"},
        {"lbl_quality", "Quality"},
        {"quality_high", "High"},
        {"quality_medium", "Medium"},
        {"quality_low", "Low"},
        {"dup_policy", "If Name Exists"},
        {"dup_rename", "Auto Rename"},
        {"dup_overwrite", "Overwrite"},
        {"dup_skip", "Skip"},

        // Video list and adding videos
        {"btn_open_videos", "Add Videos"},
        {"btn_open_folder", "Add Folder"},
        {"lbl_sort", "Sort"},
        {"sort_added", "Added Order"},
        {"sort_name", "By Name"},
        {"sort_duration", "By Duration"},
        {"count_videos", "{0} videos"},
        {"btn_clear_all", "Clear All"},
        {"tip_remove", "Remove this video"},
        {"dlg_open_videos", "Select videos"},
        {"filter_input_videos",
         "Videos (*.mp4 *.mov *.avi *.mkv *.wmv *.flv *.webm *.ts *.m4v *.mpg *.mpeg)"},
        {"dlg_open_folder", "Select video folder"},
        {"dlg_no_videos", "No videos found"},
        {"dlg_no_videos_msg", "No recognizable video files in this folder."},
        {"dlg_many_title", "Large Import"},
        {"dlg_many_msg", "Total will exceed {0} videos, which may affect performance. Continue?"},
        {"log_added", "Added {0} videos"},
        {"log_add_failed", "[Import failed] {0}: {1}"},
        {"log_cleared", "Video list cleared"},
        {"dlg_import_title", "Adding Videos"},
        {"msg_import_progress", "Checking videos: {0} / {1}"},
        {"log_load_failed", "[Preview failed] {0}: {1}"},

        // Player
        {"pv_placeholder", "Add videos to preview and draw watermark regions here"},
        {"btn_frame_back", "Previous frame"},
        {"btn_frame_fwd", "Next frame"},
        {"btn_play", "Play"},
        {"btn_pause", "Pause"},
        {"btn_learn_marks", "Learn Marks"},
        {"tip_learn_marks",
         "Learn how the marks in the boxes blend into this video (Smart Fill), in the background; "
         "Show Result and the run of this video then use what was learned"},
        {"btn_learn_cancel", "Cancel Learning ({0} %)"},
        {"log_marks_learned",
         "Marks learned for {0}: Show Result and the run of this video use them"},
        {"tip_learn_cancel", "Stop learning the marks"},
        {"btn_marks_learned", "Marks Learned ✓"},
        {"tip_marks_learned",
         "Show Result and the run of this video use the marks learned for these boxes; click "
         "to learn them again"},
        {"btn_show_result", "Show Result"},
        {"tip_show_result",
         "Show this frame as the run will write it: boxes repaired, watermarks added (hold R)"},
        {"pv_frame_tip", "Frame {0} of {1}"},

        // Removal panel and region rows
        {"enable_remove", "Enable watermark removal"},
        {"lbl_mode", "Removal Mode"},
        {"mode_smart", "Smart Fill (best result)"},
        {"mode_blur", "Blur (fastest)"},
        {"mode_mosaic", "Mosaic (safest)"},
        {"lbl_strength", "Strength"},
        {"chk_apply_all", "Apply regions to all videos"},
        {"tip_apply_all", "Regions are scaled proportionally to each video's resolution"},
        {"grp_regions", "Watermark Regions"},
        {"hint_draw_roi",
         "Drag on the preview to draw a box over the watermark; hold Shift while dragging to add "
         "another box. Drag a box to move it, its corners to resize; Del removes it."},
        {"btn_preview5", "Preview 5s Effect"},
        {"region_box", "Box {0}"},
        {"btn_locate", "Locate"},
        {"tip_locate", "Jump preview to this region's start time"},
        {"tip_remove_region", "Remove this region"},
        {"time_full", "Whole video"},
        {"time_custom", "Custom time range"},

        // Add-watermark panel and its small widgets
        {"enable_wm_text", "Enable text watermark"},
        {"enable_wm_image", "Enable image watermark (Logo)"},
        {"lbl_wm_content", "Content"},
        {"ph_wm_content", "Up to 100 chars, multi-line supported; empty = disabled"},
        {"lbl_wm_font", "Font"},
        {"lbl_wm_size", "Size (% of height)"},
        {"tip_wm_size", "Text height as % of video height - adapts to any resolution"},
        {"lbl_wm_color", "Color"},
        {"lbl_wm_opacity", "Opacity %"},
        {"lbl_wm_rotation", "Rotation"},
        {"lbl_wm_position", "Position"},
        {"lbl_wm_scale", "Width (% of width)"},
        {"lbl_wm_image_source", "Image Source"},
        {"ph_wm_image", "Choose PNG/JPG (PNG keeps transparency)"},
        {"dlg_pick_wm_image", "Choose watermark image"},
        {"filter_images", "Images (*.png *.jpg *.jpeg *.bmp)"},
        {"btn_pick", "Browse…"},
        {"btn_clear", "Clear"},
        {"hint_wm_canvas",
         "On the preview: drag the watermark to move, corners to scale, top dot to rotate"},
        {"default_wm_text", "© All Rights Reserved"},
        {"dlg_color", "Pick a color"},
        {"pos_tl", "Top-Left"},
        {"pos_tc", "Top-Center"},
        {"pos_tr", "Top-Right"},
        {"pos_cl", "Center-Left"},
        {"pos_cc", "Center"},
        {"pos_cr", "Center-Right"},
        {"pos_bl", "Bottom-Left"},
        {"pos_bc", "Bottom-Center"},
        {"pos_br", "Bottom-Right"},

        // Batch run and five-second preview
        {"dlg_cant_start", "Cannot Start"},
        {"msg_no_videos", "Please add videos first."},
        {"msg_no_outdir", "Please set an output folder."},
        {"msg_outdir_fail", "Failed to create output folder: {0}"},
        {"msg_no_action", "Please draw a removal region or enable Add Watermark first."},
        {"dlg_hint", "Notice"},
        {"log_start", "Start processing: {0} videos -> {1}"},
        {"log_cancel", "Cancel requested, stopping after current frame…"},
        {"log_done", "Finished: total {0}, success {1}, failed {2}"},
        {"log_err_detail", "[Failure] "},
        {"dlg_done_title", "Done"},
        {"dlg_done_msg",
         "Batch processing finished.\n\nTotal: {0}\nSuccess: {1}\nSkipped: {2}\nFailed: {3}"},
        {"btn_open_output", "Open Folder"},
        {"log_preview5_start", "Generating 5-second preview clip…"},
        {"log_preview5_done", "Preview clip ready: {0}"},
        {"log_preview5_fail", "[Preview failed] {0}"},
        {"dlg_preview5_title", "Preview 5s Effect"},
        {"msg_preview5_wait", "Generating a 5-second preview clip, please wait…"},
        {"msg_preview5_progress", "Processing frame {0} / {1}"},
        {"msg_preview5_done", "Preview clip generated and opened with the system player."},
        {"msg_preview5_done_noplayer",
         "Preview clip generated but could not be opened automatically. File: {0}"},
        {"msg_preview5_cancelled", "Preview cancelled."},
        {"msg_open_failed", "no application could open the file"},
        {"btn_detect", "Detect Watermark"},
        {"tip_detect", "Find the boxes of still logos and captions in the current video"},
        {"dlg_detect_title", "Detect Watermark"},
        {"msg_detect_wait", "Looking for still marks across the video…"},
        {"msg_detect_unsure",
         "Cannot tell where the watermark is in this video ({0}). Please draw a box over it."},
        {"msg_detect_none", "No watermark was found in this video."},
        {"log_detect_found", "Watermark boxes detected in {1}: {0} (confidence {2})"},
        {"log_detect_unsure", "[Detect] {0}: cannot tell ({1})"},
        {"log_detect_failed", "[Detect failed] {0}: {1}"},
        {"msg_detect_partial",
         "Watermark boxes found: {0}. These areas could not be judged ({1}): {2}. Check them and "
         "draw a box over any mark there."},
        {"msg_detect_unsure_areas",
         "Cannot tell whether there is a watermark in these areas ({0}): {1}. Please draw a box "
         "over any mark there."},
        {"log_detect_partial", "[Detect] {0}: boxes found {1}; not judged ({2}): {3}"},
        {"detect_area_sep", ", "},
        {"log_missing_glyphs", "[Watermark] No installed font can draw these characters: {0}"},
        {"dlg_preview5_fail", "Preview Failed"},

        // Batch worker log lines
        {"log_skip_noop", "[Skipped] No removal region and no watermark added: {0}"},
        {"log_skip", "[Skipped] Name exists: {0}"},
        {"log_skip_box_span",
         "[Box skipped] {0}: box {1} is active {2}, outside the video ({3} s long)"},
        {"log_skip_no_active",
         "[Skipped] No box is active while the video plays and no watermark added: {0}"},
        {"log_stream_choice", "[Stream] {0}: {1}"},
        {"log_done_skipped", "Finished: total {0}, success {1}, failed {2}, skipped {3}"},
        {"log_probe_fail", "cannot read video info"},
        {"log_ok", "[OK] {0}"},
        {"log_webm_as_mkv",
         "[Note] {0}: WebM cannot hold H.264 video, so it was written as Matroska (.mkv)"},
        {"log_fail", "[Failed] {0}"},
        {"log_cancelled", "[Cancelled] {0} (partial output deleted)"},
        {"log_cancel_done", "Cancelled. Finished files are kept."},
        {"log_detect_ok", "[Detected] {0}: boxes {1} (confidence {2})"},
        {"log_detect_fallback",
         "[Detection uncertain] {0} (confidence {1}): using the given boxes {2}"},
        {"log_detect_skip",
         "[Skipped] Cannot tell where the watermark is: {0} (confidence {1}: {2})"},

        // Start-up
        {"dlg_ffmpeg_missing", "FFmpeg Not Found"},
        {"msg_ffmpeg_missing",
         "FFmpeg components are missing or blocked (possibly by antivirus).\n"
         "Please keep the ffmpeg folder together with the program, or reinstall."},
        {"msg_ffmpeg_missing_linux",
         "FFmpeg (the ffmpeg and ffprobe programs) was not found or does not run.\n"
         "Install it with your distribution's package manager, for example:\n"
         "    sudo apt install ffmpeg\n"
         "then start the program again."},
        // Window usability: counts, skips, closing, copyable paths, engine texts
        {"log_start_one", "Start processing: {0} video -> {1}"},
        {"log_added_one", "Added {0} video"},
        {"count_videos_one", "{0} video"},
        {"dlg_skip_title", "Videos Will Be Skipped"},
        {"msg_skip_warn",
         "{0} of {1} videos have no removal box and would be skipped.\n\n{2}\n\nStart anyway?"},
        {"msg_skip_warn_one",
         "{0} of {1} videos has no removal box and would be skipped.\n\n{2}\n\nStart anyway?"},
        {"msg_skip_why_apply_all",
         "With \"Apply regions to all videos\" on, videos without boxes of their own take the "
         "boxes of the selected video ({0}), and it has none. Select a video with boxes, or "
         "draw boxes on each video."},
        {"msg_skip_why_own",
         "\"Apply regions to all videos\" is off, so only videos with boxes of their own are "
         "processed."},
        {"dlg_cancelled_title", "Cancelled"},
        {"dlg_cancelled_msg",
         "Batch processing was cancelled.\n\nTotal: {0}\nSuccess: {1}\nSkipped: {2}\nFailed: "
         "{3}\nNot processed: {4}"},
        {"log_skipped_count", "Skipped: {0}"},
        {"log_short_output",
         "[Warning] {0}: the file claims {1} s, but only {2} s could be read; the output is {2} s "
         "long"},
        {"state_done", "Done"},
        {"state_failed", "Failed"},
        {"state_skipped", "Skipped"},
        {"state_cancelled", "Cancelled"},
        {"dlg_quit_title", "Quit"},
        {"msg_quit_running", "A batch is running. Stop it and quit?"},
        {"status_rejected", "{0} files were not added: {1}. See the log."},
        {"status_rejected_one", "{0} file was not added: {1}. See the log."},
        {"btn_yes", "Yes"},
        {"btn_no", "No"},
        {"btn_ok", "OK"},
        {"msg_website_failed",
         "No web browser could be started. The address, to copy into a browser:"},
        {"msg_folder_failed", "No file manager could open the folder. Its path, to copy:"},
        {"msg_preview5_saved_at", "Preview clip generated, but no player could open it. File:"},
        {"lang_switched", "Language: {0}"},
        {"err_no_video_stream", "no video stream"},
        {"err_no_such_file", "no such file"},
        {"err_ffprobe_missing", "ffprobe not found"},
        {"err_ffprobe_timeout", "ffprobe did not finish within 30 seconds"},
        {"err_ffprobe_failed", "cannot run ffprobe: {0}"},
        {"err_not_json", "ffprobe could not read the file"},
        {"err_not_video", "not a supported video file"},
        {"why_few_frames", "too few frames to tell marks from a still picture"},
        {"why_hardly_moves", "the picture hardly moves, so marks cannot be told from the scene"},
        {"why_still_part", "part of the scene is still, and a mark there cannot be told from it"},
        {"why_flat", "part of the picture is flat, and a faint mark there would not show"},
    };
    // Refers to the static table, so it stays valid for the callers until the program ends. The
    // catalog is made from copies of these texts on its first use, converted from UTF-8, so this
    // file has to be saved and compiled as UTF-8 for signs such as "…", "©" and "✓" to come out
    // right.
    return entries;
}

}  // namespace core
