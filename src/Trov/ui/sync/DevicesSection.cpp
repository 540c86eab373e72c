/*
 * Builds the device part of the sync settings and keeps it in step with the clipboard manager's
 * state. The constructor creates every block once; refresh() then only fills lists, sets texts and
 * shows or hides blocks, while the rows of waiting requests are rebuilt separately when the
 * requests differ. Signals from the manager and edits of the pairing link lead back to refresh().
 * Joining by link and creating a first key run as coroutines that may outlive the widget, so they
 * check that it still exists before touching it.
 */
#include "DevicesSection.h"

#include "app/Symbols.h"
#include "clipboard/ClipboardManager.h"
#include "diag/DiagEngine.h"
#include "settings/Config.h"
#include "sync/PairingFlows.h"
#include "ui/sync/SyncStyle.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

// Both roles are written by fill() and read by DeviceRowDelegate::paint(); the name itself stays
// in the display role. They must differ from each other and stay above Qt::UserRole, clear of the
// roles Qt uses.
constexpr int statusRole = Qt::UserRole + 1;
constexpr int tintRole = Qt::UserRole + 2;

// The switch has no default, so a compiler can warn when an error is added without a text. The
// empty string after it is for values outside the enum; setJoinError() hides its label for such a
// text.
QString describeStoreError(SyncKeyStoreError error)
{
    switch (error) {
    case SyncKeyStoreError::invalidKey: return QStringLiteral("The stored sync key is not valid.");
    case SyncKeyStoreError::keychainFailed: return QStringLiteral("Couldn't reach the system keyring.");
    }
    return {};
}

// The fixed width of 20 leaves 2 pixels on each side of the 16 pixel symbol and keeps the text
// beside it aligned from row to row.
QLabel* symbolLabel(const QString& name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedWidth(20);
    label->setAlignment(Qt::AlignCenter);
    const int side = 16;
    // The size is in device-independent pixels. With a ratio of 2 the icon is asked for 32 × 32
    // real pixels, so it stays sharp on a dense screen.
    QPixmap pixmap = Symbols::icon(name, SyncStyle::color(parent, SyncStyle::Tint::secondary))
                         .pixmap(QSize(side, side), parent->devicePixelRatioF());
    label->setPixmap(pixmap);
    return label;
}

// One device per row: symbol, name, and the status text in its tint on the right.
class DeviceRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // DeviceListView::sizeHint() repeats this height formula; change both together, or the
        // list gets cut off or leaves a gap.
        return {option.rect.width(), option.fontMetrics.height() + 8};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QWidget* view = option.widget;
        const QRect row = option.rect;
        const QColor secondary = SyncStyle::color(view, SyncStyle::Tint::secondary);
        const QIcon symbol = Symbols::icon(QStringLiteral("laptopcomputer.and.iphone"), secondary);
        // Half of the 16 pixel symbol is taken off the row's centre to place it in the middle
        // vertically.
        symbol.paint(painter, QRect(row.left() + 2, row.center().y() - 8, 16, 16));

        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        const QString status = index.data(statusRole).toString();
        const int statusWidth = QFontMetrics(small).horizontalAdvance(status);
        // The status is measured first and the name gets what remains. In a row 300 wide with a
        // status of 50, the name starts at 28 and is 300 - 28 - 50 - 8 = 214 wide, ending at 242.
        // The status starts at 300 - 2 - 50 = 248, which leaves a gap of 6.
        const QRect nameRect(row.left() + 28, row.top(), row.width() - 28 - statusWidth - 8, row.height());
        QFont nameFont = option.font;
        nameFont.setPointSizeF(nameFont.pointSizeF() * 0.93);
        painter->setFont(nameFont);
        painter->setPen(option.palette.color(QPalette::WindowText));
        // Eliding in the middle keeps both ends of a long name, so names that differ only in their
        // last characters can still be told apart.
        painter->drawText(
            nameRect, Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetrics(nameFont).elidedText(index.data().toString(), Qt::ElideMiddle, nameRect.width()));
        painter->setFont(small);
        // Turns the integer stored by fill() back into a tint. The colour is looked up at each
        // paint, so the model holds no colours that depend on the palette.
        painter->setPen(SyncStyle::color(view, SyncStyle::Tint(index.data(tintRole).toInt())));
        painter->drawText(row.adjusted(0, 0, -2, 0), Qt::AlignVCenter | Qt::AlignRight, status);
    }
};

// A list that shows all its rows without scrolling; it takes no focus, as there is nothing to do in it.
class DeviceListView : public QListView {
public:
    // The view doesn't own the model. In this section the model is a child of DevicesSection,
    // which also refills it.
    explicit DeviceListView(QStandardItemModel* model, const QString& name, QWidget* parent)
        : QListView(parent)
    {
        setModel(model);
        setItemDelegate(new DeviceRowDelegate(this));
        setAccessibleName(name);
        setFocusPolicy(Qt::NoFocus);
        setSelectionMode(QAbstractItemView::NoSelection);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
        // The size hint depends on the row count, so the layout has to be told when that changes.
        // These two signals cover what fill() does: clear() resets the model and appendRow()
        // inserts rows. Code that removes single rows would need rowsRemoved as well.
        connect(model, &QAbstractItemModel::modelReset, this, &QWidget::updateGeometry);
        connect(model, &QAbstractItemModel::rowsInserted, this, &QWidget::updateGeometry);
    }

    // With the fixed vertical size policy this is the exact height of the list. Three rows in a
    // font 17 pixels high give 3 × (17 + 8) = 75, and an empty model gives 0.
    QSize sizeHint() const override
    {
        const int rows = model()->rowCount();
        return {QListView::sizeHint().width(), rows * (fontMetrics().height() + 8)};
    }
    // Without this the layout could squeeze the list below its rows, and with the scroll bars off
    // the rest would be out of sight.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// Replaces the whole content of the model; all names passed in one call share the same status and
// tint.
void fill(QStandardItemModel* model, const QStringList& names, const QString& status, SyncStyle::Tint tint)
{
    model->clear();
    for (const QString& name : names) {
        auto* item = new QStandardItem(name);
        item->setData(status, statusRole);
        item->setData(int(tint), tintRole);
        // The status is painted from a custom role that assistive tools don't know, so it is
        // joined to the name here, as in "Phone, Syncing".
        item->setData(name + QStringLiteral(", ") + status, Qt::AccessibleTextRole);
        item->setEditable(false);
        model->appendRow(item);
    }
}

// Makes a box that can be shown or hidden as a whole, and hands out its layout for the caller to
// fill. The caller still has to add the box to a layout of its own.
QWidget* stack(QWidget* parent, int spacing, QVBoxLayout** layoutOut)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    *layoutOut = layout;
    return box;
}

} // namespace

// The manager and the diagnostics engine are kept by reference and must outlive this widget.
// `showQRCode` has to hold a callable, since it is invoked without a check by the link button and
// after a first key is created.
DevicesSection::DevicesSection(ClipboardManager& manager, DiagEngine& diag, std::function<void()> showQRCode,
                               QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_diag(diag)
    , m_showQRCode(std::move(showQRCode))
{
    using SyncStyle::Tint;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(SyncStyle::sectionHeader(QStringLiteral("Your devices"), this));

    auto* thisDevice = new QHBoxLayout;
    thisDevice->setSpacing(8);
    thisDevice->addWidget(symbolLabel(QStringLiteral("laptopcomputer"), this), 0, Qt::AlignTop);
    auto* nameStack = new QVBoxLayout;
    nameStack->setSpacing(1);
    auto* thisLabel = SyncStyle::caption(QStringLiteral("This computer"), this, Tint::secondary, false);
    thisLabel->setPalette(palette());
    nameStack->addWidget(thisLabel);
    m_deviceName = new QLineEdit(this);
    m_deviceName->setPlaceholderText(QStringLiteral("Device Name"));
    m_deviceName->setAccessibleName(QStringLiteral("Device Name"));
    // Ties the visible caption to the field, so the field is associated with it for keyboard and
    // accessibility use.
    thisLabel->setBuddy(m_deviceName);
    nameStack->addWidget(m_deviceName);
    nameStack->addWidget(
        SyncStyle::caption(QStringLiteral("Its name on your other devices — press Enter to save."), this));
    thisDevice->addLayout(nameStack, 1);
    layout->addLayout(thisDevice);
    connect(m_deviceName, &QLineEdit::returnPressed, this, &DevicesSection::saveDeviceName);

    m_loading = SyncStyle::caption(QStringLiteral("Looking up your devices…"), this);
    layout->addWidget(m_loading);

    QVBoxLayout* lists = nullptr;
    m_lists = stack(this, 6, &lists);
    lists->addWidget(SyncStyle::caption(QStringLiteral("Clipboard linked"), m_lists));
    m_linkedModel = new QStandardItemModel(this);
    m_linkedView = new DeviceListView(m_linkedModel, QStringLiteral("Clipboard linked"), m_lists);
    lists->addWidget(m_linkedView);
    m_linkedEmpty = SyncStyle::caption(QString(), m_lists);
    lists->addWidget(m_linkedEmpty);
    QVBoxLayout* signedIn = nullptr;
    // A box of its own lets refresh() hide heading, list and explanation together when no device
    // is merely signed in.
    m_signedInBlock = stack(m_lists, 6, &signedIn);
    signedIn->addWidget(SyncStyle::caption(QStringLiteral("Signed in, not linked"), m_signedInBlock));
    m_signedInModel = new QStandardItemModel(this);
    m_signedInView = new DeviceListView(m_signedInModel, QStringLiteral("Signed in, not linked"), m_signedInBlock);
    signedIn->addWidget(m_signedInView);
    m_signedInExplanation = SyncStyle::caption(QString(), m_signedInBlock);
    signedIn->addWidget(m_signedInExplanation);
    lists->addWidget(m_signedInBlock);
    m_noOtherDevices =
        SyncStyle::settingLabel(QStringLiteral("No other devices yet"),
                                QStringLiteral("After another device signs in, it shows up here."), m_lists);
    lists->addWidget(m_noOtherDevices);
    layout->addWidget(m_lists);

    QVBoxLayout* allow = nullptr;
    m_allowBlock = stack(this, 6, &allow);
    allow->addWidget(SyncStyle::caption(QStringLiteral("Waiting for you"), m_allowBlock));
    // An inner layout only for the request rows: rebuildRequests() empties it completely, so the
    // fixed captions below must stay outside it.
    m_requestRows = new QVBoxLayout;
    m_requestRows->setSpacing(6);
    allow->addLayout(m_requestRows);
    allow->addWidget(SyncStyle::caption(
        QStringLiteral("They already signed in. Allow sends the clipboard key to that device."), m_allowBlock));
    allow->addWidget(SyncStyle::caption(
        QStringLiteral("Allow only when the code matches the one shown on that device."), m_allowBlock));
    layout->addWidget(m_allowBlock);

    QVBoxLayout* waiting = nullptr;
    m_waitingBlock = stack(this, 4, &waiting);
    waiting->addWidget(SyncStyle::caption(
        QStringLiteral("This computer is signed in. On a computer that already syncs, open Trov and tap Allow next to "
                       "this computer. You don't send a link."),
        m_waitingBlock));
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(8);
    codeRow->addWidget(SyncStyle::caption(QStringLiteral("Verification code"), m_waitingBlock));
    m_waitingCode = new QLabel(m_waitingBlock);
    // A fixed-width font gives all digits the same width, which makes the code easier to compare
    // with the one on the other device.
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setWeight(QFont::DemiBold);
    codeFont.setPointSizeF(font().pointSizeF() * 1.15);
    m_waitingCode->setFont(codeFont);
    codeRow->addWidget(m_waitingCode);
    codeRow->addStretch();
    waiting->addLayout(codeRow);
    layout->addWidget(m_waitingBlock);

    QVBoxLayout* join = nullptr;
    m_joinBlock = stack(this, 6, &join);
    m_joinInstruction = SyncStyle::caption(QString(), m_joinBlock);
    join->addWidget(m_joinInstruction);
    m_pairingLink = new QLineEdit(m_joinBlock);
    m_pairingLink->setPlaceholderText(QStringLiteral("quorrel://pair?v=2&k=…"));
    m_pairingLink->setAccessibleName(QStringLiteral("Pairing link"));
    join->addWidget(m_pairingLink);
    m_useLink = new QPushButton(QStringLiteral("Use this pairing link"), m_joinBlock);
    join->addWidget(m_useLink, 0, Qt::AlignLeft);
    QVBoxLayout* first = nullptr;
    // Nested in the join block, so it disappears with that block once this computer is linked,
    // whatever its own visibility says.
    m_firstDeviceBlock = stack(m_joinBlock, 2, &first);
    m_firstDevice = new QPushButton(QStringLiteral("This is my first device"), m_firstDeviceBlock);
    first->addWidget(m_firstDevice, 0, Qt::AlignLeft);
    first->addWidget(SyncStyle::caption(
        QStringLiteral("Creates a new key. Do this only when no other device is syncing yet."), m_firstDeviceBlock));
    join->addWidget(m_firstDeviceBlock);
    m_joinError = SyncStyle::caption(QString(), m_joinBlock, Tint::red);
    join->addWidget(m_joinError);
    layout->addWidget(m_joinBlock);
    // Each edit goes through refresh(), which enables the button only while the field holds more
    // than spaces.
    connect(m_pairingLink, &QLineEdit::textChanged, this, &DevicesSection::refresh);
    // Enter also fires for an empty field, so it follows the button's state and can't start a join
    // that the button would refuse.
    connect(m_pairingLink, &QLineEdit::returnPressed, this, [this] {
        if (m_useLink->isEnabled()) joinWithLink();
    });
    connect(m_useLink, &QPushButton::clicked, this, &DevicesSection::joinWithLink);
    connect(m_firstDevice, &QPushButton::clicked, this, &DevicesSection::createFirstKey);

    QVBoxLayout* link = nullptr;
    m_linkBlock = stack(this, 2, &link);
    m_linkDevice = new QPushButton(Symbols::icon(QStringLiteral("plus"), palette().color(QPalette::ButtonText)),
                                   QStringLiteral("Link a device"), m_linkBlock);
    link->addWidget(m_linkDevice, 0, Qt::AlignLeft);
    link->addWidget(
        SyncStyle::caption(QStringLiteral("For a phone, this shows a code to scan in the Trov app. A new computer "
                                          "only needs Allow on one that already syncs."),
                           m_linkBlock));
    layout->addWidget(m_linkBlock);
    connect(m_linkDevice, &QPushButton::clicked, this, [this] { m_showQRCode(); });

    connect(&m_manager, &ClipboardManager::devicesChanged, this, &DevicesSection::refresh);
    // pairingChanged can arrive while the requests are the same. Rebuilding then would destroy the
    // Allow buttons and with them the keyboard focus, so the rows are replaced only when the list
    // differs from the one on show.
    connect(&m_manager, &ClipboardManager::pairingChanged, this, [this] {
        if (m_shownRequests != m_manager.linkRequests()) rebuildRequests();
        refresh();
    });
    // Must come last: it fills and toggles widgets that are created throughout the constructor.
    reload();
}

QStringList DevicesSection::linkedNames() const { return SyncStatus::linkedDevices(m_manager.state()); }

QStringList DevicesSection::signedInOnlyNames() const { return SyncStatus::signedInOnlyDevices(m_manager.state()); }

// Searches the widget tree instead of keeping a list. This works because rebuildRequests() deletes
// old rows at once, so buttons of past requests are not found.
QList<QPushButton*> DevicesSection::allowButtons() const { return m_allowBlock->findChildren<QPushButton*>(); }

// Overwrites the name field with the stored name, so text typed but not yet saved is lost.
void DevicesSection::reload()
{
    m_deviceName->setText(m_manager.config().deviceName());
    rebuildRequests();
    refresh();
}

// Also saves a name that was typed without pressing Enter, as when the user switches to another
// page.
void DevicesSection::hideEvent(QHideEvent* event)
{
    saveDeviceName();
    QWidget::hideEvent(event);
}

void DevicesSection::saveDeviceName()
{
    const QString name = m_deviceName->text().trimmed();
    // An empty name is ignored and the stored one stays. Surrounding spaces don't count as a
    // change: "  Desk " equals a stored "Desk", and nothing is written.
    if (name.isEmpty() || name == m_manager.config().deviceName()) return;
    m_manager.config().setDeviceName(name);
    m_diag.setDeviceName(name);
}

void DevicesSection::joinWithLink()
{
    setJoinError(QString());
    // The lambda captures nothing because it is destroyed while the coroutine may still be
    // suspended, and captures would go with it. Parameters are copied into the coroutine's frame:
    // the link as its own string, the widget as a QPointer that turns null on deletion. The
    // manager is only a reference and must live until the task ends.
    [](QPointer<DevicesSection> self, ClipboardManager& manager, QString link) -> QCoro::Task<> {
        const auto joined = co_await manager.joinWithLink(link);
        if (!self) co_return;
        // Clearing the field emits textChanged and so runs refresh(). After a failure the link
        // stays, so the user can correct it and try again.
        if (joined) self->m_pairingLink->clear();
        self->setJoinError(joined ? QString() : describe(joined.error()));
    }(this, m_manager, m_pairingLink->text());
}

void DevicesSection::createFirstKey()
{
    setJoinError(QString());
    // Takes its state as parameters for the same reason as the coroutine in joinWithLink().
    [](QPointer<DevicesSection> self, ClipboardManager& manager) -> QCoro::Task<> {
        const auto created = co_await manager.createKey();
        if (!self) co_return;
        if (!created) {
            self->setJoinError(describeStoreError(created.error()));
            co_return;
        }
        // Goes straight on to the QR code, since a new key is of use only once a second device has
        // it.
        self->m_showQRCode();
    }(this, m_manager);
}

void DevicesSection::setJoinError(const QString& text)
{
    m_joinError->setText(text);
    m_joinError->setVisible(!text.isEmpty());
}

void DevicesSection::rebuildRequests()
{
    // takeAt() hands the layout item to the caller but leaves the row widget with its parent, so
    // both are deleted. Deleting the row takes its labels and button along.
    while (QLayoutItem* item = m_requestRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Rows built later would otherwise come last in the Tab order, after the account buttons.
    QWidget* previous = m_deviceName;
    // Keeps a copy of what is on show, which the pairingChanged handler compares with the
    // manager's current list.
    m_shownRequests = m_manager.linkRequests();
    for (const DeviceLinkRequest& request : m_shownRequests) {
        auto* row = new QWidget(m_allowBlock);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(symbolLabel(QStringLiteral("laptopcomputer"), row));
        auto* name = new QLabel(request.name, row);
        // By default a QLabel guesses whether its text is rich text. The name comes from another
        // device and is to appear exactly as written, even if it contains tags.
        name->setTextFormat(Qt::PlainText);
        layout->addWidget(name, 1);
        const QString digits = PairingFlows::verificationCode(request);
        auto* code = new QLabel(digits, row);
        QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        codeFont.setWeight(QFont::DemiBold);
        code->setFont(codeFont);
        // A screen reader reads a label's name only, so the digits belong in it.
        code->setAccessibleName(QStringLiteral("Verification code %1").arg(digits));
        code->setToolTip(QStringLiteral("Verification code: the same digits appear on %1").arg(request.name));
        layout->addWidget(code);
        auto* allow = new QPushButton(QStringLiteral("Allow"), row);
        allow->setAccessibleName(QStringLiteral("Allow %1").arg(request.name));
        // Lets code that gets the button from allowButtons() tell which request it stands for.
        allow->setProperty("requestId", request.id);
        // Captures the request by value, since the loop variable refers into a list that is
        // replaced at the next rebuild.
        connect(allow, &QPushButton::clicked, this, [this, request] { m_manager.allow(request); });
        layout->addWidget(allow);
        // Chains the buttons: with two requests the order is device name, first Allow, second
        // Allow.
        setTabOrder(previous, allow);
        previous = allow;
        m_requestRows->addWidget(row);
    }
}

// Derives everything from the manager's current state, so it can run at any time and in any order
// of signals. It doesn't touch the request rows or the name field.
void DevicesSection::refresh()
{
    const SyncState& state = m_manager.state();
    const bool linked = SyncStatus::isLinked(state);
    // Until the list has loaded, an empty list says nothing about other devices. The lists
    // therefore stay hidden, and the offer to create a first key further down waits for this too.
    const bool loaded = state.devices.listLoaded;
    m_loading->setVisible(!loaded);
    m_lists->setVisible(loaded);

    const QStringList linkedList = linkedNames();
    fill(m_linkedModel, linkedList, QStringLiteral("Syncing"), SyncStyle::Tint::green);
    m_linkedView->setVisible(!linkedList.isEmpty());
    // Set on each call but seen only when the list is empty; the text tells an empty group from a
    // computer that isn't linked itself.
    m_linkedEmpty->setText(linked ? QStringLiteral("No other device is in this clipboard group yet.")
                                  : QStringLiteral("Not linked yet. The devices below are only signed in."));
    m_linkedEmpty->setVisible(linkedList.isEmpty());

    const QStringList signedInList = signedInOnlyNames();
    fill(m_signedInModel, signedInList, QStringLiteral("Not linked"), SyncStyle::Tint::orange);
    m_signedInBlock->setVisible(!signedInList.isEmpty());
    m_signedInExplanation->setText(
        linked ? QStringLiteral("Copies from these devices could not be opened. On that device, open Trov so this "
                                "computer can tap Allow.")
               : QStringLiteral("They appear because they used your Google account. Clipboard stays put until you tap "
                                "Allow on a computer that already syncs."));
    // Looks at the raw device lists as well as the derived one, so the hint appears only when no
    // source names a device and pairing isn't what the user has to do next.
    m_noOtherDevices->setVisible(signedInList.isEmpty() && state.devices.signedIn.isEmpty()
                                 && state.devices.syncingWith.isEmpty() && !SyncStatus::needsPairing(state));

    const PairingState& pairing = state.pairing;
    m_allowBlock->setVisible(!pairing.linkRequests.isEmpty());
    m_waitingBlock->setVisible(pairing.waitingForAllow);
    m_waitingCode->setText(pairing.waitingVerificationCode);
    m_waitingCode->setAccessibleName(QStringLiteral("Verification code %1").arg(pairing.waitingVerificationCode));
    // The code may be empty while the waiting block is already showing; the label is then hidden
    // until there are digits.
    m_waitingCode->setVisible(!pairing.waitingVerificationCode.isEmpty());

    // Joining and linking others exclude each other: this block needs an unlinked computer, the
    // link block at the end a linked one.
    m_joinBlock->setVisible(!linked);
    m_joinInstruction->setText(
        pairing.waitingForAllow
            ? QStringLiteral("Or, if Allow isn't there, paste the link from the computer that already syncs.")
            : QStringLiteral("On the computer that already syncs with your phone, choose Link a device, copy the link, and "
                             "paste it here."));
    m_useLink->setEnabled(!m_pairingLink->text().trimmed().isEmpty());
    // A key that cannot be read still counts as stored: a new one must not replace it.
    m_firstDeviceBlock->setVisible(loaded && state.devices.signedIn.isEmpty() && pairing.key == KeyPresence::absent);
    // Same rule as in setJoinError(), which isn't called during construction; this hides the empty
    // label at first.
    m_joinError->setVisible(!m_joinError->text().isEmpty());
    m_linkBlock->setVisible(linked);
}
