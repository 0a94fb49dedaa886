#include "protocol/tool_namespaces.hpp"

#include <map>
#include <set>

namespace zv::protocol {

void ToolNamespaces::add(std::string engine_name, std::string tool_namespace, std::string name) {
  entries_.push_back(Entry{std::move(engine_name), NamespacedToolName{std::move(tool_namespace), std::move(name)}});
}

const NamespacedToolName* ToolNamespaces::client_name(std::string_view engine_name) const {
  for (const Entry& entry : entries_) {
    if (entry.engine_name == engine_name) return &entry.client;
  }
  return nullptr;
}

std::optional<std::string_view> ToolNamespaces::engine_name(std::string_view tool_namespace,
                                                            std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.client.tool_namespace == tool_namespace && entry.client.name == name) return entry.engine_name;
  }
  return std::nullopt;
}

std::vector<std::string> engine_names_of_namespaced_tools(const std::vector<std::string>& plain_names,
                                                          const std::vector<NamespacedToolName>& namespaced) {
  // How many tools of the request hold each name as their own; every such name is taken.
  std::map<std::string, std::size_t, std::less<>> holders;
  for (const std::string& name : plain_names) ++holders[name];
  for (const NamespacedToolName& tool : namespaced) ++holders[tool.name];
  std::set<std::string, std::less<>> taken;
  for (const auto& held : holders) taken.insert(held.first);

  std::vector<std::string> names;
  names.reserve(namespaced.size());
  for (const NamespacedToolName& tool : namespaced) {
    if (holders[tool.name] == 1) {
      names.push_back(tool.name);
      continue;
    }
    const std::string base = tool.tool_namespace + "__" + tool.name;
    std::string name = base;
    for (std::size_t n = 2; taken.contains(name); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

void write_called_tool(json::Value& item, const std::string& engine_name, const ToolNamespaces* namespaces) {
  const NamespacedToolName* client = namespaces != nullptr ? namespaces->client_name(engine_name) : nullptr;
  if (client == nullptr) {
    item["name"] = engine_name;
    return;
  }
  item["name"] = client->name;
  item["namespace"] = client->tool_namespace;
}

}  // namespace zv::protocol
