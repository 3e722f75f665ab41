#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

class QLineEdit;

// Four fields of 0 to 255 between dots, each of which may be blank. Typed as the Windows control
// is: "." or a full field moves on to the next field, whose text the next key replaces, and
// Backspace at the start of a field moves back to the end of the one before.
class CIPAddressCtrl : public QWidget {
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    void SetAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
    // address in host order, the first field in the top byte.
    void SetAddress(uint32_t address);
    // Returns how many fields are not blank; blank ones read as 0.
    int GetAddress(uint8_t& b0, uint8_t& b1, uint8_t& b2, uint8_t& b3) const;
    int GetAddress(uint32_t& address) const;
    bool IsBlank() const;
    void ClearAddress();
    QLineEdit* Field(int index) const { return m_fields[static_cast<size_t>(index)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void MoveTo(size_t index);
    bool OnKey(size_t index, int key);

    std::array<QLineEdit*, 4> m_fields;
};
