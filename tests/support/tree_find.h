// Finding an item of a tree widget by its text, at any depth. Header only (Qt Widgets).
#pragma once

#include <QString>
#include <QTreeWidget>

// The nth item (in the tree's order) whose first column reads text exactly; null if there are fewer.
inline QTreeWidgetItem* findItem(QTreeWidget* tree, const QString& text, int nth = 0) {
    const auto items = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return nth < items.size() ? items[nth] : nullptr;
}
