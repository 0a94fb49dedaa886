#include "protocol/tool_namespaces.hpp"

#include <map>
#include <set>

namespace zv::protocol {

void ToolNamespaces::add(std::string engine_name, std::string tool_namespace, std::string name) {
  const std::size_t index = entries_.size();
  entries_.push_back(Entry{std::move(engine_name), NamespacedToolName{std::move(tool_namespace), std::move(name)}});
  // The first entry of a name is the one a lookup finds.
  const Entry& entry = entries_.back();
  by_engine_name_.try_emplace(entry.engine_name, index);
  by_client_name_[entry.client.tool_namespace].try_emplace(entry.client.name, index);
}

const NamespacedToolName* ToolNamespaces::client_name(std::string_view engine_name) const {
  auto it = by_engine_name_.find(engine_name);
  return it == by_engine_name_.end() ? nullptr : &entries_[it->second].client;
}

std::optional<std::string_view> ToolNamespaces::engine_name(std::string_view tool_namespace,
                                                            std::string_view name) const {
  auto names = by_client_name_.find(tool_namespace);
  if (names == by_client_name_.end()) return std::nullopt;
  auto it = names->second.find(name);
  if (it == names->second.end()) return std::nullopt;
  return entries_[it->second].engine_name;
}

std::vector<std::string> engine_names_of_namespaced_tools(const std::vector<std::string>& plain_names,
                                                          const std::vector<NamespacedToolName>& namespaced) {
  // How many tools of the request hold each name as their own; every such name is taken.
  std::map<std::string, std::size_t, std::less<>> holders;
  for (const std::string& name : plain_names) ++holders[name];
  for (const NamespacedToolName& tool : namespaced) ++holders[tool.name];
  std::set<std::string, std::less<>> taken;
  for (const auto& held : holders) taken.insert(held.first);

  // Per namespaced form, the suffix to try next (1 for the form itself): every earlier one is taken, and stays taken,
  // so a form that many tools share is not walked from its start again for each of them.
  std::map<std::string, std::size_t, std::less<>> next_suffix;
  std::vector<std::string> names;
  names.reserve(namespaced.size());
  for (const NamespacedToolName& tool : namespaced) {
    if (holders[tool.name] == 1) {
      names.push_back(tool.name);
      continue;
    }
    std::string base = tool.tool_namespace + "__" + tool.name;
    std::size_t& n = next_suffix.try_emplace(base, 1).first->second;
    const auto candidate = [&] { return n == 1 ? base : base + "_" + std::to_string(n); };
    std::string name = candidate();
    while (taken.contains(name)) {
      ++n;
      name = candidate();
    }
    ++n;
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
