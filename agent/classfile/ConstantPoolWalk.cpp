/*
 * Gives the size of a constant-pool entry's body after its tag: for Utf8 only its two-byte length,
 * and 0 for any tag it does not know.
 */
#include "agent/classfile/ConstantPoolWalk.h"

int32_t constantBodySize(uint32_t tag) {
  switch (tag) {
    case CONSTANT_Utf8: return 2;
    case CONSTANT_Integer:
    case CONSTANT_Float:
    case CONSTANT_Fieldref:
    case CONSTANT_Methodref:
    case CONSTANT_InterfaceMethodref:
    case CONSTANT_NameAndType:
    case CONSTANT_Dynamic:
    case CONSTANT_InvokeDynamic: return 4;
    case CONSTANT_Long:
    case CONSTANT_Double: return 8;
    case CONSTANT_Class:
    case CONSTANT_String:
    case CONSTANT_MethodType:
    case CONSTANT_Module:
    case CONSTANT_Package: return 2;
    case CONSTANT_MethodHandle: return 3;
    default: return 0;
  }
}
