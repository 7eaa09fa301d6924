#include "KvExceptions.h"

#include "KvSystem.h"

namespace kv {

void RaiseListIndexError(long long index)
{
    throw EKvListError("List index out of bounds (" + std::to_string(index) + ")");
}

void RaiseAssignError(const std::string& sourceClass, const std::string& targetClass)
{
    throw EKvConvertError("Cannot assign a " + (sourceClass.empty() ? std::string("nil") : sourceClass) + " to a " +
                          targetClass);
}

void RaiseInvalidInteger(const std::string& text)
{
    throw EKvConvertError("'" + text + "' is not a valid integer value");
}

void RaiseFileOpenError(const std::string& fileName, int err)
{
    throw EKvFileError("Cannot open file \"" + fileName + "\". " + kv::sys::SystemErrorText(err));
}

void RaiseFileCreateError(const std::string& fileName, int err)
{
    throw EKvFileError("Cannot create file \"" + fileName + "\". " + kv::sys::SystemErrorText(err));
}

} // namespace kv
