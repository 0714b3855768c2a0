#include "commands/quarn/register.hpp"

#include "commands/quarn/packages.hpp"

namespace vo::commands::quarn {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;

void add_ipc_rows(table::CommandTable& t) {
    t.add(command("quarn_list_packages", Mode::Task, "The packages installed in the package store.",
                  [](Context&) { return quarn_list_packages(); }));
    t.add(command(
        "quarn_remove_package", Mode::Task, "Removes an installed package version.",
        [](Context&, std::string name, std::string version) { return quarn_remove_package(name, version); },
        arg<std::string>("package_name"), arg<std::string>("package_version")));
    t.add(command(
        "quarn_open_package_install_dir", Mode::Task,
        "Opens the package store folder of a package version in the system's file manager. The folder is "
        "computed from the package manager's configuration, never taken from the UI; the store is keyed by the "
        "bare slug, so a \"creator/\" prefix of the name is stripped first.",
        [](Context& ctx, std::string name, std::string version) {
            return quarn_open_package_install_dir(ctx, name, version);
        },
        arg<std::string>("package_name"), arg<std::string>("package_version")));
    t.add(command(
        "quarn_search_packages", Mode::Task, "Searches the package registry.",
        [](Context&, std::string query) { return quarn_search_packages(query); }, arg<std::string>("query")));
    t.add(command(
        "quarn_get_package_versions", Mode::Task, "The published versions of a package.",
        [](Context&, std::string name) { return quarn_get_package_versions(name); }, arg<std::string>("package_name")));
    t.add(command(
        "quarn_check_compatibility", Mode::Task, "Checks a package version against a Houdini version.",
        [](Context&, std::string name, std::string version, std::string houdini) {
            return quarn_check_compatibility(name, version, houdini);
        },
        arg<std::string>("package_name"), arg<std::string>("package_version"), arg<std::string>("houdini_version")));
}

void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    t.add_remote(
        remote_row("quarn_list_packages", "List installed QUARN packages.", [](Ctx) { return quarn_list_packages(); }));
    t.add_remote(remote_row(
        "quarn_search_packages", "Search the package registry.",
        [](Ctx, std::string query) { return quarn_search_packages(query); }, required("query", "string")));
    t.add_remote(remote_row(
        "quarn_get_package_versions", "List available versions of a package.",
        [](Ctx, std::string name) { return quarn_get_package_versions(name); }, required("package_name", "string")));
    t.add_remote(remote_row(
        "quarn_check_compatibility", "Check package/Houdini compatibility.",
        [](Ctx, std::string name, std::string version, std::string houdini) {
            return quarn_check_compatibility(name, version, houdini);
        },
        required("package_name", "string"), required("package_version", "string"),
        required("houdini_version", "string")));
    t.add_remote(remote_row(
        "quarn_remove_package", "Remove an installed package version.",
        [](Ctx, std::string name, std::string version) { return quarn_remove_package(name, version); },
        required("package_name", "string"), required("package_version", "string")));
}

}  // namespace

void register_quarn_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::quarn
