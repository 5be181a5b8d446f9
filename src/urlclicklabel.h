#ifndef URLCLICKLABEL_H
#define URLCLICKLABEL_H

#include <QLabel>
#include <QString>

class QMouseEvent;

// A label (the window's logo and banner) that opens a web address in the desktop's browser when it is
// pressed. Nothing happens while no address is set. GUI thread only.
class UrlClickLabel : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY(UrlClickLabel)

public:
    explicit UrlClickLabel(QWidget *parent = nullptr);

    void setUrl(const QString &url);
    QString url() const { return m_Url; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_Url;
};

#endif // URLCLICKLABEL_H
