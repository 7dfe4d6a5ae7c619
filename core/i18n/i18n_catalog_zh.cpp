// Chinese texts of the message catalog, in the same order as the English one.
#include <string>

#include "core/base/constants.h"
#include "core/i18n/i18n.h"

namespace core {

namespace {

// Puts the About text together when the entry table below is first built, since the name and
// version come from constants while the other long texts here are plain literals. A name X and
// version 1.2 give "X v1.2", an empty line and then three lines, with no line break at the end.
// The second of these lists eight video formats and closes with 等 ("and so on"), because the
// filter_input_videos entry also accepts m4v, mpg and mpeg. The removal methods in the first line
// repeat the wording of the mode_smart, mode_blur and mode_mosaic labels, so change them together.
std::string _about_text_zh() {
    // The std::string has to come first: + works from left to right, so each later operand is
    // appended to a string, whereas two plain character pointers cannot be added. The literals
    // after the last + are already one operand, joined at compile time.
    return std::string(APP_NAME) + " v" + APP_VERSION +
           "\n\n"
           "纯离线批量视频去水印：框选水印区域，选择智能填充 / 柔化模糊 / 马赛克。\n"
           "支持 MP4/MOV/AVI/MKV/WMV/FLV/WEBM/TS 等格式，音轨完整保留。\n"
           "预览画面上直接画框，一键批量处理。";
}

// Notice text for a package that carries ffmpeg.exe and ffprobe.exe in its own ffmpeg folder. {0}
// takes the FFmpeg version and {1} the e-mail address for the written source offer. Neighbouring
// literals are joined with nothing in between, so a line breaks only where \n stands, and a space
// at the end of a piece belongs to the sentence. The folder, the licence file name, the licence
// version and the three-year offer describe what is shipped, so they have to change along with the
// package.
const char* const kThirdPartyZh =
    "下列组件的许可证义务仅适用于这些组件本身。本软件将 FFmpeg "
    "作为独立程序、通过子进程和管道调用，属于单纯的聚合（mere aggregation），"
    "本软件自身的代码不构成 FFmpeg 的衍生作品。\n"
    "\n"
    "FFmpeg\n"
    "可执行文件：程序 ffmpeg 文件夹中的 ffmpeg.exe / ffprobe.exe\n"
    "版本：{0}\n"
    "构建者：BtbN FFmpeg-Builds（https://github.com/BtbN/FFmpeg-Builds）\n"
    "许可证：GNU 通用公共许可证第 3 版（GPL-3.0），完整文本见程序目录中的 "
    "LICENSE-FFmpeg.txt。\n"
    "源代码下载：https://ffmpeg.org/download.html，构建脚本见 "
    "https://github.com/BtbN/FFmpeg-Builds\n"
    "书面要约：自您收到本软件之日起至少三年内，任何接收者均可发送电子邮件至 {1}，"
    "以不超过合理分发成本的费用，获取对应 FFmpeg 源代码（包括其构建脚本）的完整机器可读副本。\n"
    "\n"
    "其他组件：Qt 6（LGPL-3.0，动态链接）、OpenCV（Apache-2.0）、"
    "libx264 / libx265（GPL）、libvpx / libaom（BSD）、FreeType（FreeType License）。";

// Notice text for a package that calls the system's ffmpeg and ffprobe instead of bringing them
// along. Here {0} is the directory that holds the licence texts, not a version as in the text
// above, and there is no {1}; the two texts therefore need different arguments. The .txt names in
// brackets are files in that directory, so renaming an installed licence file means editing this
// text too. The inpainting code and the DejaVu font have their own paragraphs because they are
// part of the program itself, unlike the libraries taken from the system.
const char* const kThirdPartyLinuxZh =
    "下列组件的许可证义务仅适用于这些组件本身。其许可证全文随程序安装在：\n"
    "{0}\n"
    "\n"
    "FFmpeg\n"
    "本软件将本系统的 ffmpeg 和 ffprobe 程序（Debian 和 Ubuntu 上为 ffmpeg 软件包）"
    "作为独立程序、通过子进程和管道调用，本版本并不包含它们。这属于单纯的聚合（mere "
    "aggregation），本软件自身的代码不构成 FFmpeg 的衍生作品。\n"
    "许可证：GNU 通用公共许可证第 2 版或更高版本，以发行版的构建为准（GPL-2.txt、"
    "FFmpeg-copyright.txt）。源代码：https://ffmpeg.org/download.html 或发行版的源码包。\n"
    "\n"
    "Qt 6（Core、Gui、Widgets）\n"
    "系统提供的库，动态链接。\n"
    "许可证：GNU 宽通用公共许可证第 3 版（LGPL-3.txt、GPL-3.txt）。\n"
    "\n"
    "OpenCV（core、imgproc、photo、video、imgcodecs）\n"
    "系统提供的库，动态链接。\n"
    "许可证：Apache 许可证 2.0（Apache-2.0.txt）。\n"
    "\n"
    "源自 OpenCV 的图像修复代码\n"
    "智能填充中的 Navier-Stokes 与 Telea 图像修复是源自 OpenCV 4.6"
    "（modules/photo/src/inpaint.cpp）的重新实现，Copyright (C) 2000, Intel Corporation, "
    "and the OpenCV contributors。\n"
    "许可证：3 条款 BSD 许可证（OpenCV-inpaint-BSD-3-Clause.txt）。\n"
    "\n"
    "FreeType\n"
    "系统提供的库，动态链接，用于绘制文字水印。\n"
    "许可证：FreeType 许可证（FreeType-copyright.txt）。\n"
    "\n"
    "DejaVu Sans\n"
    "文字水印的内置后备字体（DejaVu fonts 2.37），编译进程序。\n"
    "许可证：Bitstream Vera / DejaVu 字体许可证（DejaVu-fonts.txt）。";

}  // namespace

// Placeholders are tied to their number, not to their place in the sentence, so a translation may
// reorder or repeat them. In log_detect_found, the arguments 3, a.mp4 and 0.9 give "在 a.mp4 中识别到 3
// 个水印框（置信度 0.9）", with {1} ahead of {0}. The same number can mean different things in related
// entries: for 10 videos with 7 done, 1 skipped and 2 failed, dlg_done_msg takes 10, 7, 1, 2 but
// log_done_skipped takes 10, 7, 2, 1. Check the order in the entry itself before changing a text
// or its arguments.
const std::vector<CatalogEntry>& _catalog_entries_zh() {
    // Built once, on the first call, and kept for later ones. Both notice texts and both
    // missing-FFmpeg messages are in the table on every platform, under separate keys. Keys ending
    // in _one repeat the text of their base key, because Chinese does not change the noun for a
    // count of one; edit both together. In the file filters only the words before the bracket are
    // for translation: Qt file dialogs read the space-separated patterns inside, so those brackets
    // stay ASCII. log_exported and log_err_detail end in a space and have no placeholder, so that
    // text joined on behind them stays apart.
    static const std::vector<CatalogEntry> entries{
        // Application frame and top bar
        {"app_subtitle", APP_TAGLINE_ZH},
        {"tb_help", "帮助"},
        {"help_language", "语言 / Language"},
        {"help_about", "关于"},
        {"help_third_party", "第三方声明"},
        {"tb_website", "官方网站"},
        {"btn_start", "开始处理"},
        {"btn_cancel", "取消"},
        {"grp_features", "功能"},
        {"grp_params", "参数设置"},
        {"menu_remove", "去除水印"},
        {"menu_add", "添加水印"},
        {"progress_idle", "等待开始"},
        {"log_toggle", "处理日志"},
        {"log_title", "处理日志"},
        {"btn_export_log", "导出日志"},
        {"status_none", "无"},
        {"statusbar_fmt", "视频：{0} 个    |    当前：{1}"},

        // About, notices, language switch, log export
        {"about_title", "关于"},
        {"about_text", _about_text_zh()},
        {"third_party_title", "第三方许可与声明"},
        {"msg_third_party", kThirdPartyZh},
        {"msg_third_party_linux", kThirdPartyLinuxZh},
        {"btn_close", "关闭"},
        {"lang_switch_title", "语言"},
        {"lang_switch_msg", "语言已切换，重启软件后生效。是否立即重启？"},
        {"dlg_export_log", "导出日志"},
        {"filter_text", "文本文件 (*.txt)"},
        {"dlg_export_fail", "导出失败"},
        {"log_exported", "日志已导出: "},

        // Output settings
        {"grp_output", "输出设置"},
        {"out_dir", "输出目录"},
        {"btn_browse", "浏览"},
        {"dlg_outdir", "选择输出目录"},
        {"naming", "命名方式"},
        {"naming_suffix", "原名+_processed"},
        {"naming_prefix", "new_+原名"},
        {"naming_sequence", "Video_序号"},
        {"out_format", "输出格式"},
        {"fmt_original", "保持原格式"},
        {"fmt_mp4", "统一转 MP4"},
        {"lbl_quality", "画质"},
        {"quality_high", "高"},
        {"quality_medium", "中"},
        {"quality_low", "低"},
        {"dup_policy", "重名处理"},
        {"dup_rename", "自动重命名"},
        {"dup_overwrite", "覆盖"},
        {"dup_skip", "跳过"},

        // Video list and adding videos
        {"btn_open_videos", "添加视频"},
        {"btn_open_folder", "添加文件夹"},
        {"lbl_sort", "排序"},
        {"sort_added", "添加顺序"},
        {"sort_name", "按名称"},
        {"sort_duration", "按时长"},
        {"count_videos", "{0} 个"},
        {"btn_clear_all", "全部清空"},
        {"tip_remove", "移除此视频"},
        {"dlg_open_videos", "选择视频"},
        {"filter_input_videos",
         "视频文件 (*.mp4 *.mov *.avi *.mkv *.wmv *.flv *.webm *.ts *.m4v *.mpg *.mpeg)"},
        {"dlg_open_folder", "选择视频文件夹"},
        {"dlg_no_videos", "未找到视频"},
        {"dlg_no_videos_msg", "该文件夹中没有可识别的视频文件。"},
        {"dlg_many_title", "导入数量较多"},
        {"dlg_many_msg", "本次导入后总数将超过 {0} 个，数量过大可能影响性能，是否继续？"},
        {"log_added", "已添加 {0} 个视频"},
        {"log_add_failed", "[导入失败] {0}: {1}"},
        {"log_cleared", "已清空视频列表"},
        {"dlg_import_title", "添加视频"},
        {"msg_import_progress", "正在检查视频：{0} / {1}"},
        {"log_load_failed", "[预览失败] {0}: {1}"},

        // Player
        {"pv_placeholder", "添加视频后，在此预览并框选水印区域"},
        {"btn_frame_back", "上一帧"},
        {"btn_frame_fwd", "下一帧"},
        {"btn_play", "播放"},
        {"btn_pause", "暂停"},
        {"btn_learn_marks", "学习水印"},
        {"tip_learn_marks",
         "在后台学习框内水印在本视频中的叠加方式（智能填充）；"
         "之后“显示效果”和本视频的处理都使用学习结果"},
        {"btn_learn_cancel", "取消学习（{0} %）"},
        {"log_marks_learned", "已学习 {0} 的水印：显示效果和该视频的处理将使用它"},
        {"tip_learn_cancel", "停止学习水印"},
        {"btn_marks_learned", "已学习水印 ✓"},
        {"tip_marks_learned", "显示效果和该视频的处理会使用为这些框学习的水印；点击可重新学习"},
        {"btn_show_result", "显示效果"},
        {"tip_show_result", "按处理后的样子显示当前帧：去除框内水印并加上水印（按住 R）"},
        {"pv_frame_tip", "第 {0} 帧，共 {1} 帧"},

        // Removal panel and region rows
        {"enable_remove", "启用去水印"},
        {"lbl_mode", "去除方式"},
        {"mode_smart", "智能填充（效果最佳）"},
        {"mode_blur", "柔化模糊（速度最快）"},
        {"mode_mosaic", "马赛克（最保险）"},
        {"lbl_strength", "强度"},
        {"chk_apply_all", "区域应用到所有视频"},
        {"tip_apply_all", "区域会按每个视频的分辨率等比缩放"},
        {"grp_regions", "水印区域"},
        {"hint_draw_roi",
         "在预览画面上拖拽画框圈住水印；按住 Shift 拖拽可再添加一个框。框内拖动=移动，拖角点=缩放，Del "
         "键删除。"},
        {"btn_preview5", "试看 5 秒效果"},
        {"region_box", "框 {0}"},
        {"btn_locate", "定位"},
        {"tip_locate", "预览跳到该区域的生效时间点"},
        {"tip_remove_region", "删除此区域"},
        {"time_full", "整个视频"},
        {"time_custom", "自定义时间段"},

        // Add-watermark panel and its small widgets
        {"enable_wm_text", "启用文字水印"},
        {"enable_wm_image", "启用图片水印（Logo）"},
        {"lbl_wm_content", "内容"},
        {"ph_wm_content", "最多 100 字，支持换行；留空则不生效"},
        {"lbl_wm_font", "字体"},
        {"lbl_wm_size", "字号（占高度 %）"},
        {"tip_wm_size", "文字高度按视频高度百分比，自适应不同分辨率"},
        {"lbl_wm_color", "颜色"},
        {"lbl_wm_opacity", "不透明度 %"},
        {"lbl_wm_rotation", "旋转"},
        {"lbl_wm_position", "位置"},
        {"lbl_wm_scale", "宽度（占画面宽度 %）"},
        {"lbl_wm_image_source", "图片来源"},
        {"ph_wm_image", "选择 PNG/JPG（PNG 保留透明通道）"},
        {"dlg_pick_wm_image", "选择水印图片"},
        {"filter_images", "图片文件 (*.png *.jpg *.jpeg *.bmp)"},
        {"btn_pick", "浏览…"},
        {"btn_clear", "清除"},
        {"hint_wm_canvas", "预览画面上：拖动水印移动、拖四角缩放、拖顶部圆点旋转"},
        {"default_wm_text", "© 版权所有"},
        {"dlg_color", "选择颜色"},
        {"pos_tl", "左上"},
        {"pos_tc", "顶部居中"},
        {"pos_tr", "右上"},
        {"pos_cl", "左侧居中"},
        {"pos_cc", "正中"},
        {"pos_cr", "右侧居中"},
        {"pos_bl", "左下"},
        {"pos_bc", "底部居中"},
        {"pos_br", "右下"},

        // Batch run and five-second preview
        {"dlg_cant_start", "无法开始"},
        {"msg_no_videos", "请先添加要处理的视频。"},
        {"msg_no_outdir", "请设置输出目录。"},
        {"msg_outdir_fail", "输出目录创建失败：{0}"},
        {"msg_no_action", "请先画去水印区域，或启用添加水印。"},
        {"dlg_hint", "提示"},
        {"log_start", "开始处理：共 {0} 个视频 -> {1}"},
        {"log_cancel", "已请求取消，正在停止…"},
        {"log_done", "处理结束：总数 {0}，成功 {1}，失败 {2}"},
        {"log_err_detail", "[失败明细] "},
        {"dlg_done_title", "完成"},
        {"dlg_done_msg", "批量处理结束。\n\n总数：{0}\n成功：{1}\n跳过：{2}\n失败：{3}"},
        {"btn_open_output", "打开文件夹"},
        {"log_preview5_start", "正在生成前 5 秒效果试看片段…"},
        {"log_preview5_done", "试看片段已生成: {0}"},
        {"log_preview5_fail", "[试看失败] {0}"},
        {"dlg_preview5_title", "试看 5 秒效果"},
        {"msg_preview5_wait", "正在生成前 5 秒效果试看片段，请稍候…"},
        {"msg_preview5_progress", "正在处理第 {0} / {1} 帧"},
        {"msg_preview5_done", "试看片段已生成，并用系统默认播放器打开。"},
        {"msg_preview5_done_noplayer", "试看片段已生成，但未能自动打开，请手动查看：{0}"},
        {"msg_preview5_cancelled", "试看已取消。"},
        {"msg_open_failed", "没有可以打开该文件的程序"},
        {"btn_detect", "自动识别水印"},
        {"tip_detect", "在当前视频中查找静止的台标和字幕的位置"},
        {"dlg_detect_title", "自动识别水印"},
        {"msg_detect_wait", "正在整段视频中查找静止的水印…"},
        {"msg_detect_unsure", "无法确定此视频中水印的位置（{0}）。请手动框选水印。"},
        {"msg_detect_none", "此视频中没有找到水印。"},
        {"log_detect_found", "在 {1} 中识别到 {0} 个水印框（置信度 {2}）"},
        {"log_detect_unsure", "[识别] {0}：无法确定（{1}）"},
        {"log_detect_failed", "[识别失败] {0}：{1}"},
        {"msg_detect_partial",
         "找到 {0} 个水印框。以下区域无法判断（{1}）：{2}。请检查这些区域，如有水印请手动框选。"},
        {"msg_detect_unsure_areas", "无法确定以下区域是否有水印（{0}）：{1}。如有水印请手动框选。"},
        {"log_detect_partial", "[识别] {0}：{1} 个水印框；无法判断（{2}）：{3}"},
        {"detect_area_sep", "、"},
        {"log_missing_glyphs", "[水印] 没有已安装的字体可以显示这些字符：{0}"},
        {"dlg_preview5_fail", "试看失败"},

        // Batch worker log lines
        {"log_skip_noop", "[跳过] 未设置去除区域且未添加水印: {0}"},
        {"log_skip", "[跳过] 重名跳过: {0}"},
        {"log_skip_box_span", "[跳过区域] {0}：区域 {1} 的时间段 {2} 不在视频内（视频长 {3} 秒）"},
        {"log_skip_no_active", "[跳过] 没有在视频播放期间生效的去除区域且未添加水印: {0}"},
        {"log_stream_choice", "[视频流] {0}：{1}"},
        {"log_done_skipped", "处理结束：总数 {0}，成功 {1}，失败 {2}，跳过 {3}"},
        {"log_probe_fail", "无法读取视频信息"},
        {"log_ok", "[成功] {0}"},
        {"log_webm_as_mkv", "[提示] {0}：WebM 无法容纳 H.264 视频，已改为 Matroska (.mkv) 输出"},
        {"log_fail", "[失败] {0}"},
        {"log_cancelled", "[已取消] {0}（半成品已删除）"},
        {"log_cancel_done", "已取消。已完成的文件予以保留。"},
        {"log_detect_ok", "[已识别] {0}：区域 {1}（置信度 {2}）"},
        {"log_detect_fallback", "[识别不确定] {0}（置信度 {1}）：改用指定的区域 {2}"},
        {"log_detect_skip", "[跳过] 无法确定水印位置: {0}（置信度 {1}：{2}）"},

        // Start-up
        {"dlg_ffmpeg_missing", "未找到 FFmpeg"},
        {"msg_ffmpeg_missing",
         "FFmpeg 组件缺失或被拦截（可能被杀毒软件隔离）。\n"
         "请确保程序目录中包含 ffmpeg 文件夹，或重新安装本软件。"},
        {"msg_ffmpeg_missing_linux",
         "未找到 FFmpeg（ffmpeg 和 ffprobe 程序），或其无法运行。\n"
         "请用发行版的软件包管理器安装，例如：\n"
         "    sudo apt install ffmpeg\n"
         "然后重新启动本软件。"},
        // 窗口易用性：计数、跳过、关闭、可复制的路径、引擎文字
        {"log_start_one", "开始处理：共 {0} 个视频 -> {1}"},
        {"log_added_one", "已添加 {0} 个视频"},
        {"count_videos_one", "{0} 个"},
        {"dlg_skip_title", "部分视频将被跳过"},
        {"msg_skip_warn", "有 {0} 个视频（共 {1} 个）没有去除框，将被跳过。\n\n{2}\n\n仍要开始吗？"},
        {"msg_skip_warn_one", "有 {0} 个视频（共 {1} 个）没有去除框，将被跳过。\n\n{2}\n\n仍要开始吗？"},
        {"msg_skip_why_apply_all",
         "已勾选“区域应用到所有视频”：没有自己框的视频会使用当前选中视频（{0}）的框，而它没有框。"
         "请选中画了框的视频，或在每个视频上画框。"},
        {"msg_skip_why_own", "未勾选“区域应用到所有视频”：只处理画了自己框的视频。"},
        {"dlg_cancelled_title", "已取消"},
        {"dlg_cancelled_msg",
         "批量处理已取消。\n\n总数：{0}\n成功：{1}\n跳过：{2}\n失败：{3}\n未处理：{4}"},
        {"log_skipped_count", "跳过：{0}"},
        {"log_short_output", "[警告] {0}：文件标称 {1} 秒，但只能读出 {2} 秒；输出长 {2} 秒"},
        {"state_done", "完成"},
        {"state_failed", "失败"},
        {"state_skipped", "跳过"},
        {"state_cancelled", "已取消"},
        {"dlg_quit_title", "退出"},
        {"msg_quit_running", "批量处理正在进行。停止并退出吗？"},
        {"status_rejected", "{0} 个文件未添加：{1}。详见日志。"},
        {"status_rejected_one", "{0} 个文件未添加：{1}。详见日志。"},
        {"btn_yes", "是"},
        {"btn_no", "否"},
        {"btn_ok", "确定"},
        {"msg_website_failed", "无法启动网页浏览器。网址如下，可复制到浏览器中打开："},
        {"msg_folder_failed", "没有文件管理器能打开该文件夹。路径如下，可复制："},
        {"msg_preview5_saved_at", "试看片段已生成，但没有播放器能打开它。文件："},
        {"lang_switched", "界面语言：{0}"},
        {"err_no_video_stream", "没有视频流"},
        {"err_no_such_file", "文件不存在"},
        {"err_ffprobe_missing", "找不到 ffprobe"},
        {"err_ffprobe_timeout", "ffprobe 在 30 秒内未完成"},
        {"err_ffprobe_failed", "无法运行 ffprobe：{0}"},
        {"err_not_json", "ffprobe 无法读取该文件"},
        {"err_not_video", "不是支持的视频文件"},
        {"why_few_frames", "帧数太少，无法区分水印与静止画面"},
        {"why_hardly_moves", "画面几乎不动，无法把水印与场景区分开"},
        {"why_still_part", "部分场景静止不动，其中的水印无法与之区分"},
        {"why_flat", "部分画面过于平坦，那里的淡水印显现不出来"},
    };
    // The table is a function-local static, so the reference stays valid after the call and
    // further calls return the same vector without building it again. It is const, so callers can
    // read the entries but not change a text at run time.
    return entries;
}

}  // namespace core
