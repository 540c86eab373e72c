/*
 * Runs a modal dialog listing the installed applications and hands back the id of the row that was
 * current when it was accepted. The visible name drives the search, while the id travels in the
 * row's user data.
 */
#include "AppPicker.h"

#include "ui/InstalledApps.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

QString AppPicker::pick(QWidget* parent)
{
    // The dialog lives on the stack and parents its widgets, so they go away with it on return.
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Ignore an app"));
    dialog.resize(340, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* filter = new QLineEdit(&dialog);
    filter->setPlaceholderText(QStringLiteral("Search"));
    layout->addWidget(filter);
    auto* list = new QListWidget(&dialog);
    for (const InstalledApps::App& app : InstalledApps::all()) {
        auto* entry = new QListWidgetItem(QIcon::fromTheme(app.iconName), app.name, list);
        entry->setData(Qt::UserRole, app.id);
        entry->setToolTip(app.id);
    }
    layout->addWidget(list);
    QObject::connect(filter, &QLineEdit::textChanged, list, [list](const QString& text) {
        // Filtering hides rows instead of removing them, so clearing the search brings them back;
        // an empty search text matches every name.
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setHidden(!list->item(i)->text().contains(text, Qt::CaseInsensitive));
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    // Accepting with no current row returns the same empty string as cancelling.
    if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return {};
    return list->currentItem()->data(Qt::UserRole).toString();
}
