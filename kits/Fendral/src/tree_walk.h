#pragma once
// A pre-order walk below a tree's root with a stack of its own, so that a tree
// of any depth is walked without recursion.
#include <pdo/object.h>

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zek::fendral {

// Offers each node below `root`, in pre-order, to `enter(node, depth)` (depth 0
// for the root's children), which answers whether to go on below that node.
// `childrenOf(node)` gives a node's children array or nil; each node's children
// are taken when the walk goes below it (a snapshot, so `enter` may change the
// tree). A node that is already an ancestor on the way down is passed over, so
// a loop in the tree cannot make the walk endless.
template <class ChildrenOf, class Enter>
void WalkBelow(const pdo::Id& root, ChildrenOf childrenOf, Enter enter) {
  struct Level {
    pdo::Id node;  // kept while its children are walked
    std::vector<pdo::Id> children;
    size_t next = 0;
  };
  std::vector<Level> path;
  std::unordered_set<const pdo::Object*> onPath;
  auto descend = [&](const pdo::Id& node) {
    pdo::ArrayPtr kids = childrenOf(node);
    path.push_back(Level{node, kids ? kids->items() : std::vector<pdo::Id>{}, 0});
    onPath.insert(node.get());
  };
  if (!root) return;
  descend(root);
  while (!path.empty()) {
    Level& level = path.back();
    if (level.next == level.children.size()) {
      onPath.erase(level.node.get());
      path.pop_back();
      continue;
    }
    pdo::Id child = level.children[level.next++];
    if (!child || onPath.count(child.get()) != 0) continue;
    if (enter(child, static_cast<unsigned>(path.size() - 1))) descend(child);
  }
}

}  // namespace zek::fendral
