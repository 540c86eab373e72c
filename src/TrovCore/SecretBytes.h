#pragma once

#include <QByteArrayView>
#include <QDebug>

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

// Key material. Both types own their bytes, wipe them when destroyed or moved from, cannot
// be copied implicitly (use copy()) and cannot be written to a QDebug stream.

// Exactly N bytes, for keys whose length is fixed (the sync key, X25519 private keys).
template <std::size_t N>
class FixedKey {
public:
    static constexpr std::size_t byteCount = N;

    FixedKey() = default;
    ~FixedKey() { wipe(); }
    FixedKey(const FixedKey&) = delete;
    FixedKey& operator=(const FixedKey&) = delete;
    FixedKey(FixedKey&& other) noexcept
        : m_bytes(other.m_bytes)
    {
        other.wipe();
    }
    FixedKey& operator=(FixedKey&& other) noexcept
    {
        if (this != &other) {
            m_bytes = other.m_bytes;
            other.wipe();
        }
        return *this;
    }

    // Nothing unless `bytes` is exactly N bytes long.
    static std::optional<FixedKey> fromBytes(QByteArrayView bytes)
    {
        if (bytes.size() != qsizetype(N)) return std::nullopt;
        FixedKey key;
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(key.m_bytes.data()));
        return key;
    }

    FixedKey copy() const
    {
        FixedKey key;
        key.m_bytes = m_bytes;
        return key;
    }

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    QByteArrayView view() const { return {reinterpret_cast<const char*>(m_bytes.data()), qsizetype(N)}; }

    bool operator==(const FixedKey& other) const { return CRYPTO_memcmp(m_bytes.data(), other.m_bytes.data(), N) == 0; }

private:
    void wipe() { OPENSSL_cleanse(m_bytes.data(), N); }
    std::array<unsigned char, N> m_bytes{};
};

template <std::size_t N>
QDebug operator<<(QDebug, const FixedKey<N>&) = delete;

using SyncKey = FixedKey<32>;

// Bytes of any length that must not linger in memory (a stored item before its length is checked).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArrayView bytes)
        : m_size(bytes.size())
        , m_bytes(m_size ? new unsigned char[m_size] : nullptr)
    {
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(m_bytes.get()));
    }
    template <std::size_t N>
    explicit SecretBytes(const FixedKey<N>& key)
        : SecretBytes(key.view())
    {
    }
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept
        : m_size(other.m_size)
        , m_bytes(std::move(other.m_bytes))
    {
        other.m_size = 0;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_size = other.m_size;
            m_bytes = std::move(other.m_bytes);
            other.m_size = 0;
        }
        return *this;
    }

    SecretBytes copy() const { return SecretBytes(view()); }
    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const unsigned char* data() const { return m_bytes.get(); }
    QByteArrayView view() const { return {reinterpret_cast<const char*>(m_bytes.get()), m_size}; }

    bool operator==(const SecretBytes& other) const
    {
        return m_size == other.m_size && (m_size == 0 || CRYPTO_memcmp(data(), other.data(), std::size_t(m_size)) == 0);
    }

private:
    void wipe()
    {
        if (m_bytes) OPENSSL_cleanse(m_bytes.get(), std::size_t(m_size));
    }
    qsizetype m_size = 0;
    std::unique_ptr<unsigned char[]> m_bytes;
};

QDebug operator<<(QDebug, const SecretBytes&) = delete;
