#pragma once

// Walks a view as a screen reader sees it (QAccessible) and as a keyboard user moves through it
// (Tab). Each check returns the first defect found, described, or an empty string.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QWidget>
#include <QtTest>

namespace AccessibilityWalk {

inline QString describe(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return QStringLiteral("%1 \"%2\" (name \"%3\")")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
             accessible ? accessible->text(QAccessible::Name) : QString());
}

inline bool isShown(QWidget* widget, QWidget* root)
{
    return widget->isVisibleTo(root) && root->isVisible() && widget->isVisible();
}

// Visible, enabled widgets that take the focus by Tab or act when a user or a screen reader
// presses them.
inline QList<QWidget*> controls(QWidget* root)
{
    // Widgets added to a shown layout appear through a queued call.
    QCoreApplication::processEvents();
    QList<QWidget*> found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!isShown(widget, root) || !widget->isEnabled() || qobject_cast<QScrollBar*>(widget)) continue;
        // Parts of a compound control (a spin box's field) are presented by the control.
        if (widget->focusProxy() || qobject_cast<QAbstractSpinBox*>(widget->parentWidget())
            || qobject_cast<QComboBox*>(widget->parentWidget()))
            continue;
        const bool actionable = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QAbstractSpinBox*>(widget)
            || qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget)
            || qobject_cast<QAbstractItemView*>(widget) || qobject_cast<QTabBar*>(widget);
        if (actionable || (widget->focusPolicy() & Qt::TabFocus)) found.append(widget);
    }
    return found;
}

inline bool hasLabel(QAccessibleInterface* accessible) { return !accessible->relations(QAccessible::Label).isEmpty(); }

// Every control has a name; so do the rows of item views and the tabs of tab bars; two controls
// share a name only when each is tied to its own label.
inline QString firstNameDefect(QWidget* root)
{
    const QList<QWidget*> found = controls(root);
    if (found.isEmpty()) return QStringLiteral("no controls in ") + describe(root);
    QHash<QString, QWidget*> byName;
    for (QWidget* control : found) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        if (!accessible) return QStringLiteral("not accessible: ") + describe(control);
        const QString name = accessible->text(QAccessible::Name).trimmed();
        if (name.isEmpty()) return QStringLiteral("no accessible name: ") + describe(control);
        if (QWidget* other = byName.value(name);
            other && !(hasLabel(accessible) && hasLabel(QAccessible::queryAccessibleInterface(other))))
            return QStringLiteral("same name without a label: ") + describe(other) + QStringLiteral(" and ")
                + describe(control);
        byName.insert(name, control);
        if (auto* view = qobject_cast<QAbstractItemView*>(control); view && view->model()) {
            // Read from the model as the accessible cells do: outside a screen reader session
            // Qt does not refresh its cache of cells when rows come and go.
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                QString cell = index.data(Qt::AccessibleTextRole).toString();
                if (cell.isEmpty()) cell = index.data(Qt::DisplayRole).toString();
                if (cell.trimmed().isEmpty())
                    return QStringLiteral("no accessible name: row %1 of ").arg(row) + describe(control);
            }
        }
        if (qobject_cast<QTabBar*>(control)) {
            for (int i = 0; i < accessible->childCount(); ++i) {
                QAccessibleInterface* child = accessible->child(i);
                if (child && child->role() == QAccessible::PageTab
                    && child->text(QAccessible::Name).trimmed().isEmpty())
                    return QStringLiteral("no accessible name: tab %1 of ").arg(i) + describe(control);
            }
        }
    }
    return {};
}

// Tab from the first focusable control reaches every one of them, in reading order: top to
// bottom, and left to right within a line.
inline QString firstTabOrderDefect(QWidget* root)
{
    QList<QWidget*> focusable;
    for (QWidget* control : controls(root)) {
        if (control->focusPolicy() & Qt::TabFocus) focusable.append(control);
    }
    if (focusable.isEmpty()) return {};
    root->window()->activateWindow();
    if (!QTest::qWaitFor([root] { return QApplication::activeWindow() == root->window(); }))
        return QStringLiteral("window not active: ") + describe(root->window());
    QWidget* first = nullptr;
    for (QWidget* control : focusable) {
        const QPoint at = control->mapTo(root, QPoint(0, 0));
        if (!first) {
            first = control;
            continue;
        }
        const QPoint best = first->mapTo(root, QPoint(0, 0));
        if (at.y() < best.y() || (at.y() == best.y() && at.x() < best.x())) first = control;
    }
    first->setFocus(Qt::TabFocusReason);
    QList<QWidget*> visited{first};
    while (visited.size() < focusable.size()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        if (!next || visited.contains(next)) break;
        if (!focusable.contains(next)) {
            if (root->isAncestorOf(next)) return QStringLiteral("Tab stops on an unlisted widget: ") + describe(next);
            break;
        }
        QWidget* previous = visited.last();
        const QRect before(previous->mapTo(root, QPoint(0, 0)), previous->size());
        const QRect after(next->mapTo(root, QPoint(0, 0)), next->size());
        const bool sameLine = after.center().y() >= before.top() && after.center().y() <= before.bottom();
        if (after.center().y() < before.top() || (sameLine && after.left() < before.left()))
            return QStringLiteral("Tab goes back from ") + describe(previous) + QStringLiteral(" to ") + describe(next);
        visited.append(next);
    }
    for (QWidget* control : focusable) {
        if (!visited.contains(control)) {
            QStringList path;
            for (QWidget* widget : visited) path << describe(widget);
            return QStringLiteral("Tab does not reach ") + describe(control) + QStringLiteral(" after ")
                + path.join(QStringLiteral(", "));
        }
    }
    return {};
}

} // namespace AccessibilityWalk
