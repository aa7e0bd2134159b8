// A reference-counted pair of two values, used through its interface.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kobu {

// Interface of a pair: read and write each of the two values.
template <typename T1, typename T2>
class ITuple
{
public:
    virtual ~ITuple() = default;

    virtual void SetValue1(const T1 &value) = 0;
    virtual T1 GetValue1() const = 0;
    virtual void SetValue2(const T2 &value) = 0;
    virtual T2 GetValue2() const = 0;
};

// The pair itself. It lives as long as a shared reference holds it; owned objects among its
// values (held through smart pointers) go with it.
template <typename T1, typename T2>
class TTuple final : public ITuple<T1, T2>
{
public:
    TTuple(T1 value1, T2 value2) : FValue1(std::move(value1)), FValue2(std::move(value2)) {}

    // Makes a pair and hands it out through its interface.
    static std::shared_ptr<ITuple<T1, T2>> Create(T1 value1, T2 value2)
    {
        return std::make_shared<TTuple>(std::move(value1), std::move(value2));
    }

    void SetValue1(const T1 &value) override { FValue1 = value; }
    T1 GetValue1() const override { return FValue1; }
    void SetValue2(const T2 &value) override { FValue2 = value; }
    T2 GetValue2() const override { return FValue2; }

    // Direct access to the fields.
    const T1 &Value1() const { return FValue1; }
    T1 &Value1() { return FValue1; }
    const T2 &Value2() const { return FValue2; }
    T2 &Value2() { return FValue2; }

private:
    T1 FValue1;
    T2 FValue2;
};

template <typename T1, typename T2>
using ITupleRef = std::shared_ptr<ITuple<T1, T2>>;

} // namespace kobu
