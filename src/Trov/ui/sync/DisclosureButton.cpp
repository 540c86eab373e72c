/*
 * Provides a tool button that flips between folded and unfolded on each click and reports this to
 * assistive technology. setExpanded is the one place where the state changes: it turns the arrow,
 * sends the accessibility event and emits expandedChanged. The accessible interface keeps no copy
 * and asks the button each time.
 */
#include "DisclosureButton.h"

#include <QAccessibleWidget>

namespace {

class AccessibleDisclosure : public QAccessibleWidget {
public:
    explicit AccessibleDisclosure(DisclosureButton* button)
        : QAccessibleWidget(button, QAccessible::Button)
    {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    QString text(QAccessible::Text type) const override
    {
        // An accessible name set by the caller wins; otherwise the visible text is read out.
        if (type == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
        return QAccessibleWidget::text(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = button()->isExpanded();
        state.collapsed = !button()->isExpanded();
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (button()->isEnabled()) names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& actionName) override
    {
        // A press from a screen reader goes through click(), so it unfolds the group just as a
        // mouse click does.
        if (actionName == pressAction() && button()->isEnabled())
            button()->click();
        else
            QAccessibleWidget::doAction(actionName);
    }

private:
    DisclosureButton* button() const { return static_cast<DisclosureButton*>(widget()); }
};

QAccessibleInterface* disclosureAccessible(const QString& className, QObject* object)
{
    // Qt asks the factories by class name; null leaves objects of other classes to their usual
    // interface.
    if (className == u"DisclosureButton" && object && object->isWidgetType())
        return new AccessibleDisclosure(static_cast<DisclosureButton*>(object));
    return nullptr;
}

} // namespace

DisclosureButton::DisclosureButton(const QString& text, QWidget* parent)
    : QToolButton(parent)
{
    // The static initialiser runs once, with the first button, so the factory is not installed
    // again for later ones.
    static const bool accessibleInstalled = (QAccessible::installFactory(disclosureAccessible), true);
    Q_UNUSED(accessibleInstalled);
    setText(text);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setArrowType(Qt::RightArrow);
    connect(this, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
}

void DisclosureButton::setExpanded(bool expanded)
{
    if (m_expanded == expanded) return;
    m_expanded = expanded;
    setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // In this event the set bits say which states changed, not their new values; expanded and
    // collapsed flip together.
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
    Q_EMIT expandedChanged(expanded);
}
