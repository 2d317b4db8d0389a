// The control input port symbols of an LV2 plug-in, in parameter order (the
// order the plug-in host numbers its parameters), so that --fx can name ports
// by symbol.  Read from the plug-in's description with lilv; empty when the
// plug-in is not found.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> PluginPortSymbols(const std::string& uriOrBundle);
