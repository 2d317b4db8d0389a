/*
 * Looks up one LV2 plug-in with lilv, by bundle directory or by URI, and copies out the symbols of
 * its control inputs.
 */
#include "plugin_ports.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

std::vector<std::string> PluginPortSymbols(const std::string& uriOrBundle) {
    std::vector<std::string> symbols;
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    LilvNode* bundle = nullptr;
    // A leading '/' or '.' marks a bundle directory, and only that bundle is loaded. Anything else
    // is taken as a URI, so a relative directory has to start with "./".
    if (!uriOrBundle.empty() && (uriOrBundle[0] == '/' || uriOrBundle[0] == '.')) {
        std::string dir = uriOrBundle;
        // lilv expects a bundle URI to end in a slash.
        if (dir.back() != '/') dir += '/';
        bundle = lilv_new_file_uri(world, nullptr, dir.c_str());
        lilv_world_load_bundle(world, bundle);
        const LilvPlugins* all = lilv_world_get_all_plugins(world);
        std::string first;
        LILV_FOREACH (plugins, it, all) {
            const LilvPlugin* p = lilv_plugins_get(all, it);
            const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
            // A bundle may hold several plug-ins; taking the smallest URI makes the choice
            // independent of the order lilv lists them in.
            if (!first.empty() && uri >= first) continue;
            first = uri;
            plugin = p;
        }
    } else {
        lilv_world_load_all(world);
        LilvNode* uri = lilv_new_uri(world, uriOrBundle.c_str());
        if (uri) plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    if (plugin) {
        LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
        LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            // Both classes are required, which leaves out audio inputs and control outputs. The
            // position in the result therefore counts control inputs only and is not the port
            // index.
            if (lilv_port_is_a(plugin, port, control) && lilv_port_is_a(plugin, port, input))
                symbols.emplace_back(lilv_node_as_string(lilv_port_get_symbol(plugin, port)));
        }
        lilv_node_free(control);
        lilv_node_free(input);
    }
    lilv_node_free(bundle);
    // The plug-in and its ports belong to the world, so it is freed last, after the symbols have
    // been copied into strings.
    lilv_world_free(world);
    return symbols;
}
