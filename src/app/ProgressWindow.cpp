/*
 * Shows the orders under way in a table that is rebuilt from a snapshot of the progress model on
 * each refresh, with one summary line above it. A QTimer calls Refresh twice a second, but only
 * between showEvent and hideEvent. Each row's six cells are made by the text helpers below and
 * reuse the table items already there.
 */
#include "app/ProgressWindow.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "app/StatusReport.h"

namespace tessaro {

QString PartText(const TOrderProgress& order) {
    // A Part of 0, before the first part starts, shows as 1: Part 0 of 3 reads "1/3".
    return QString("%1/%2").arg(std::max(order.Part, 1)).arg(order.Parts);
}

QString BytesText(const TOrderProgress& order) {
    QString text = QString::fromStdString(FormatBytes(order.Bytes));
    // The total is added only when it is known and the order has one part; for a multi-part order
    // the part's total could be taken for the whole file's.
    if (order.PartTotal > 0 && order.Parts == 1) {
        text += " / " + QString::fromStdString(FormatBytes(order.PartTotal));
    }
    return text;
}

QString RateText(const TOrderProgress& order) {
    // The rate is truncated to whole bytes per second before it is formatted.
    return QString::fromStdString(FormatBytes(static_cast<std::uint64_t>(order.BytesPerSecond))) +
           "/s";
}

QString TimeLeftText(const TOrderProgress& order) {
    // TimeLeft is empty when no estimate exists yet, e.g. at zero rate, and the cell then reads
    // "--".
    return order.TimeLeft ? QString::fromStdString(
                                FormatDuration(static_cast<std::uint64_t>(order.TimeLeft->count())))
                          : "--";
}

TProgressWindow::TProgressWindow(const TDownProgress& progress, QWidget* parent)
    : QWidget(parent, Qt::Window), FProgress(progress) {
    setObjectName("ProgressWindow");
    setWindowTitle("下载进度");
    resize(640, 260);
    FSummary = new QLabel(this);
    FSummary->setObjectName("Summary");
    FTable = new QTableWidget(0, 6, this);
    FTable->setObjectName("Orders");
    FTable->setHorizontalHeaderLabels({"订单", "文件", "分块", "已接收", "速度", "剩余时间"});
    FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTable->setSelectionMode(QAbstractItemView::NoSelection);
    FTable->verticalHeader()->hide();
    FTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FSummary);
    layout->addWidget(FTable);
    FTimer.setInterval(kRefreshMs);
    connect(&FTimer, &QTimer::timeout, this, [this] { Refresh(); });
    Refresh();
}

void TProgressWindow::Refresh() {
    const std::vector<TOrderProgress> orders = FProgress.Orders(TDownProgress::Clock::now());
    FSummary->setText(orders.empty() ? QString(kIdleText)
                                     : QString("%1 个订单正在接收").arg(orders.size()));
    // setRowCount drops rows of finished orders and adds new ones; ShowRow fills in the new rows'
    // items and reuses the others.
    FTable->setRowCount(static_cast<int>(orders.size()));
    for (int row = 0; row < static_cast<int>(orders.size()); ++row) {
        ShowRow(row, orders[static_cast<std::size_t>(row)]);
    }
}

void TProgressWindow::ShowRow(int row, const TOrderProgress& order) {
    const QString cells[] = {QString::fromStdString(order.GRID),
                             QString::fromStdString(order.Name),
                             PartText(order),
                             BytesText(order),
                             RateText(order),
                             TimeLeftText(order)};
    for (int column = 0; column < 6; ++column) {
        QTableWidgetItem* item = FTable->item(row, column);
        if (item == nullptr) {
            item = new QTableWidgetItem;
            FTable->setItem(row, column, item);
        }
        item->setText(cells[column]);
    }
}

void TProgressWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Refreshed at once, so the table is current when shown rather than half a second later.
    Refresh();
    FTimer.start();
}

void TProgressWindow::hideEvent(QHideEvent* event) {
    // Stopping the timer while hidden means the model is not read for a window nobody sees.
    FTimer.stop();
    QWidget::hideEvent(event);
}

}  // namespace tessaro
