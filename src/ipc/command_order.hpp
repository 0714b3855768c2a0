#pragma once
// The order in which the UI and remote clients see the commands: every command
// name of the full surface, including those whose area is not built yet. The
// catalogue emits registered commands in this order whichever area registers
// them; a registered command missing from its list is a fault the catalogue
// tests catch.

#include <array>
#include <string_view>

namespace vo::ipc {

// The IPC commands, in catalogue order.
inline constexpr std::array<std::string_view, 140> kIpcCommandOrder{
    "get_projects", "create_project", "update_project", "reorder_projects", "delete_project", "launch_project",
    "run_hython", "build_dev_packages", "get_dev_build_profile", "set_dev_build_profile",
    "list_debug_build_projects", "sync_pull_projects", "sync_push_projects", "project_upload_banner",
    "project_upload_banner_bytes", "get_banner_download_url", "project_upload_splash", "project_upload_splash_bytes",
    "get_splash_download_url", "read_image_as_data_url", "cropper_open", "cropper_close", "logs_open", "logs_close",
    "read_app_log", "create_error_report", "dev_build_snapshot", "report_frontend_error", "prepare_project",
    "verify_project_packages", "get_project_scripts", "run_project_script", "cancel_project_script",
    "get_package_scripts", "run_package_script", "cancel_package_script", "package_run_vo_setup",
    "discover_houdini_installations", "validate_houdini_installation", "uninstall_houdini",
    "uninstall_houdini_batch", "set_project_houdini_edition", "list_project_houdini_editions", "quarn_list_packages",
    "quarn_remove_package", "quarn_open_package_install_dir", "quarn_discover_packages", "quarn_search_packages",
    "quarn_get_package_versions", "quarn_check_compatibility", "quarn_validate_local_package", "quarn_init_package",
    "quarn_pack_package", "quarn_read_package_manifest", "quarn_update_package_manifest", "creator_list_packages",
    "creator_list_org_packages", "creator_create_package", "creator_register_version",
    "creator_list_package_versions", "creator_yank_version", "creator_delete_version", "list_dev_packages",
    "list_all_dev_packages", "add_dev_package", "remove_dev_package", "open_dev_package_dir", "list_local_packages",
    "add_local_package", "remove_local_package", "open_local_package_dir", "auth_login_initiate",
    "auth_refresh_token", "get_credentials", "clear_credentials", "user_get_profile", "user_get_library", "org_list",
    "org_get_library", "list_storage", "upload_to_storage", "upload_to_sidefx_storage", "team_list",
    "team_list_my_projects", "user_list_team_projects", "team_create", "team_update", "team_delete",
    "team_list_members", "team_add_member", "team_update_member", "team_remove_member", "team_create_project",
    "team_update_project", "team_reorder_projects", "team_delete_project", "team_project_draft_list",
    "team_project_draft_save", "team_project_draft_delete", "set_autostart", "get_autostart",
    "update_self_supported", "set_minimize_to_tray", "get_minimize_to_tray", "save_window_placement",
    "open_logs_dir", "open_path", "take_recovery_notice", "get_claude_plugins_discovery",
    "set_claude_plugins_discovery", "get_claude_mcp_plugin", "set_claude_mcp_plugin", "get_claude_code_detected",
    "get_remote_session_compat", "set_remote_session_compat", "get_houdini_search_paths", "set_houdini_search_paths",
    "get_remote_api_config", "set_remote_api_enabled", "regenerate_remote_api_token", "sidefx_list_builds",
    "sidefx_download_build", "sidefx_cancel_download", "sidefx_install_build", "sidefx_has_launcher_cli",
    "sidefx_install_via_launcher", "sidefx_get_platform_id", "sidefx_install_symbols", "sessions_list",
    "sessions_kill", "sessions_restart", "sessions_focus", "sessions_list_autosaves", "sessions_recover",
    "sessions_set_name", "sessions_bridge_call", "sessions_exec_python", "sync_shared_projects",
    "start_background_sync", "stop_background_sync",
};

// The remote control API's commands, in the order its command list and manifest give them.
inline constexpr std::array<std::string_view, 46> kRemoteCommandOrder{
    "get_projects", "create_project", "update_project", "delete_project", "launch_project", "run_hython",
    "get_credentials", "clear_credentials", "user_get_profile", "user_get_library", "org_list",
    "discover_houdini_installations", "validate_houdini_installation", "uninstall_houdini",
    "uninstall_houdini_batch", "sidefx_install_symbols", "sidefx_install_symbols_status", "quarn_list_packages",
    "quarn_search_packages", "quarn_get_package_versions", "quarn_check_compatibility", "quarn_remove_package",
    "list_dev_packages", "list_all_dev_packages", "add_dev_package", "remove_dev_package", "list_local_packages",
    "add_local_package", "remove_local_package", "sessions_list", "sessions_kill", "sessions_restart",
    "sessions_focus", "sessions_list_autosaves", "sessions_recover", "sessions_set_name", "sessions_bridge_call",
    "sessions_exec_python", "get_autostart", "set_autostart", "get_minimize_to_tray", "set_minimize_to_tray",
    "get_claude_plugins_discovery", "set_claude_plugins_discovery", "get_remote_session_compat",
    "set_remote_session_compat",
};

}  // namespace vo::ipc
