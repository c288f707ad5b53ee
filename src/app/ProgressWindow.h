// TProgressWindow: the orders under way, one row each — part n of N, bytes,
// rate and time left — read from the workers' progress model twice a second
// on the main thread while the window is shown. With nothing under way it
// says the workers are idle.
#pragma once

#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include "reception/DownProgress.h"

namespace tessaro {

class TProgressWindow : public QWidget {
  public:
    static constexpr int kRefreshMs = 500;
    static constexpr char kIdleText[] = "线程空闲";

    explicit TProgressWindow(const TDownProgress& progress, QWidget* parent = nullptr);

    // Reads the model now (the timer does so while the window is shown).
    void Refresh();
    QTableWidget* Table() const { return FTable; }
    QLabel* Summary() const { return FSummary; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ShowRow(int row, const TOrderProgress& order);

    const TDownProgress& FProgress;
    QLabel* FSummary = nullptr;
    QTableWidget* FTable = nullptr;
    QTimer FTimer;
};

// "2/3", "1/1": the part under way of the order's parts.
QString PartText(const TOrderProgress& order);
// "3.0 MiB / 8.0 MiB" when the part's length is known, else the bytes alone.
QString BytesText(const TOrderProgress& order);
QString RateText(const TOrderProgress& order);
QString TimeLeftText(const TOrderProgress& order);

}  // namespace tessaro
