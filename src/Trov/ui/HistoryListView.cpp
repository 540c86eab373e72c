/*
 * Turns mouse and keyboard input on the history list into signals for selecting, pinning, deleting
 * and typing, and leaves acting on them to the receiver. One menu button is shared by the rows:
 * setHovered picks its row, tells the delegate which one to highlight, and placeMenuButton lays
 * the button over it. The hovered row is a persistent index, so it follows its item through moves
 * and turns invalid when that is removed. Keyboard steps set both current and hovered row, so the
 * two ways of working agree.
 */
#include "HistoryListView.h"

#include "ui/HistoryItemDelegate.h"
#include "ui/HistoryListModel.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolButton>

// The button is a child of the viewport because visualRect gives viewport coordinates, which can
// then be used for its geometry directly.
HistoryListView::HistoryListView(HistoryListModel* model, QWidget* parent)
    : QListView(parent)
    , m_model(model)
    , m_delegate(new HistoryItemDelegate(this))
    , m_menuButton(new QToolButton(viewport()))
    , m_menu(new QMenu(m_menuButton))
{
    setModel(model);
    setItemDelegate(m_delegate);
    setSelectionMode(SingleSelection);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(ScrollPerPixel);
    // Without tracking, move events arrive only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setAccessibleName(QStringLiteral("Clipboard history"));
    // The list sits on the tab like the rest of its contents.
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setAutoFillBackground(false);
    setBackgroundRole(QPalette::Window);

    m_menuButton->setText(QStringLiteral("⋯"));
    m_menuButton->setAccessibleName(QStringLiteral("Item actions"));
    m_menuButton->setFixedSize(HistoryItemDelegate::menuButtonSide, HistoryItemDelegate::menuButtonSide);
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    m_menuButton->setCursor(Qt::ArrowCursor);
    m_menuButton->hide();
    m_pinAction = m_menu->addAction(QStringLiteral("Pin"));
    QAction* deleteAction = m_menu->addAction(QStringLiteral("Delete"));
    m_menuButton->setMenu(m_menu);
    // The row the menu acts on is fixed while the menu is open.
    connect(m_pinAction, &QAction::triggered, this, [this] {
        if (m_hovered.isValid()) Q_EMIT togglePinRequested(m_model->item(m_hovered.row()).id);
    });
    connect(deleteAction, &QAction::triggered, this, [this] {
        if (m_hovered.isValid()) Q_EMIT deleteRequested(m_model->item(m_hovered.row()).id);
    });
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        // After the chosen action has run: the pointer may be over another row by now.
        QMetaObject::invokeMethod(this, &HistoryListView::hoverUnderPointer, Qt::QueuedConnection);
    });

    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && !m_model->isHeader(index.row())) Q_EMIT itemSelected(m_model->item(index.row()));
    });
    // Removing the hovered row invalidates the persistent index, and the button has to be hidden
    // then. The current row may also have ended up on a header, which keepCurrentOnItem corrects.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] {
        if (!m_hovered.isValid()) setHovered({});
        keepCurrentOnItem();
    });
}

bool HistoryListView::isMenuVisible(const QModelIndex& index) const
{
    return !m_menuButton->isHidden() && m_hovered.isValid() && m_hovered == index;
}

void HistoryListView::setHovered(const QModelIndex& index)
{
    // Keep the button while its menu is open.
    if (m_menu->isVisible()) return;
    // A header counts as no row, so moving onto one clears the highlight and hides the button.
    const QModelIndex item = index.isValid() && !m_model->isHeader(index.row()) ? index : QModelIndex();
    if (QModelIndex(m_hovered) != item) {
        // Both the old and the new row need a repaint; the old one has to be asked for before
        // m_hovered is overwritten.
        if (m_hovered.isValid()) update(m_hovered);
        m_hovered = item;
        m_delegate->setHoveredRow(m_hovered);
        if (item.isValid()) update(item);
    }
    viewport()->setCursor(item.isValid() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Done even when the row is unchanged, because the item's pin state may have been toggled
    // since the last call.
    if (item.isValid())
        m_pinAction->setText(m_model->item(item.row()).isPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"));
    placeMenuButton();
}

// Finds the row afresh from the pointer's global position, for times when the list gets no move
// event to tell it.
void HistoryListView::hoverUnderPointer()
{
    const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
    setHovered(viewport()->rect().contains(pointer) ? indexAt(pointer) : QModelIndex());
}

void HistoryListView::placeMenuButton()
{
    if (!m_hovered.isValid()) {
        m_menuButton->hide();
        return;
    }
    // contentRect reads nothing of the option but its rectangle, so the remaining fields can stay
    // at their defaults.
    QStyleOptionViewItem option;
    option.rect = visualRect(m_hovered);
    m_menuButton->setGeometry(HistoryItemDelegate::menuButtonRect(HistoryItemDelegate::contentRect(option, m_hovered)));
    m_menuButton->show();
}

void HistoryListView::mouseMoveEvent(QMouseEvent* event)
{
    setHovered(indexAt(event->position().toPoint()));
    QListView::mouseMoveEvent(event);
}

void HistoryListView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current =
        currentIndex().isValid() && !m_model->isHeader(currentIndex().row()) ? currentIndex() : QModelIndex();
    // Keys of the numeric pad carry this extra modifier, which would make the exact comparisons
    // below fail.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Down: stepCurrent(1); return;
    case Qt::Key_Up: stepCurrent(-1); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Without a current item the key is still consumed and does nothing; Delete behaves the
        // same way.
        if (current.isValid()) Q_EMIT itemSelected(m_model->item(current.row()));
        return;
    case Qt::Key_Delete:
        if (current.isValid()) Q_EMIT deleteRequested(m_model->item(current.row()).id);
        return;
    case Qt::Key_Menu: openRowMenu(current); return;
    case Qt::Key_F10:
        if (modifiers == Qt::ShiftModifier) {
            openRowMenu(current);
            return;
        }
        break;
    case Qt::Key_P:
        if (modifiers == Qt::ControlModifier) {
            if (current.isValid()) Q_EMIT togglePinRequested(m_model->item(current.row()).id);
            return;
        }
        break;
    // Ignoring the event passes Escape on to the parent widget.
    case Qt::Key_Escape: event->ignore(); return;
    default: break;
    }
    // Comes after the shortcuts and before the base class, whose own search by typed letters would
    // otherwise take the text.
    if (typesText(event)) {
        Q_EMIT typed(event->text());
        return;
    }
    QListView::keyPressEvent(event);
}

void HistoryListView::contextMenuEvent(QContextMenuEvent* event)
{
    // A menu asked for by keyboard belongs to the current row, wherever the pointer is.
    openRowMenu(event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex());
}

// The order matters. The row is scrolled into view first, then hovering it places the button, and
// the menu opens under that position. Hovering must also precede the popup, since setHovered
// ignores calls while the menu is visible.
void HistoryListView::openRowMenu(const QModelIndex& index)
{
    if (!index.isValid() || m_model->isHeader(index.row())) return;
    setCurrentIndex(index);
    scrollTo(index);
    setHovered(index);
    m_menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())));
}

bool HistoryListView::typesText(const QKeyEvent* event)
{
    const QString text = event->text();
    // The printable test drops keys such as Backspace and Tab, whose text is a control character.
    // Shift is allowed, so capitals count as typing.
    return !text.isEmpty() && text.front().isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// Headers are stepped over. In Pinned, A, Recent, B, going down from A passes row 2 and lands on B
// at row 3; going up from A runs past row 0 and leaves the current row as it was. With no current
// row, down starts at the first row and up at the last.
void HistoryListView::stepCurrent(int direction)
{
    const QModelIndex current = currentIndex();
    int row = current.isValid() ? current.row() + direction : (direction > 0 ? 0 : m_model->rowCount() - 1);
    while (row >= 0 && row < m_model->rowCount() && m_model->isHeader(row)) row += direction;
    if (row < 0 || row >= m_model->rowCount()) return;
    const QModelIndex next = m_model->index(row);
    setCurrentIndex(next);
    scrollTo(next);
    setHovered(next);
}

// Looks for the nearest item below the header first and then above it. With no item in either
// direction row ends at -1 and the current index is cleared.
void HistoryListView::keepCurrentOnItem()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !m_model->isHeader(current.row())) return;
    int row = current.row();
    while (row < m_model->rowCount() && m_model->isHeader(row)) ++row;
    if (row == m_model->rowCount()) {
        row = current.row();
        while (row >= 0 && m_model->isHeader(row)) --row;
    }
    setCurrentIndex(row >= 0 ? m_model->index(row) : QModelIndex());
}

bool HistoryListView::viewportEvent(QEvent* event)
{
    // The pointer has left the list, so the highlight and button go, unless the open menu holds
    // them.
    if (event->type() == QEvent::Leave) setHovered({});
    return QListView::viewportEvent(event);
}

void HistoryListView::updateGeometries()
{
    // The base class goes first, because the button's place is read from the new layout.
    QListView::updateGeometries();
    placeMenuButton();
}

void HistoryListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    // The hovered row has moved with the contents, so the button is put back over it.
    placeMenuButton();
}
