#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

class QLineEdit;

// Four fields of 0 to 255 between dots, each of which may be blank.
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

private:
    std::array<QLineEdit*, 4> m_fields;
};
