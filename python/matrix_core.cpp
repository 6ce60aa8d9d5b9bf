// _MatrixCore: the Python class that holds one matrix. Instances are made
// only by the class's static entry points, so the class has no constructor
// and calling it refuses with "cannot create 'tessera._tessera._MatrixCore'
// instances".
#include "classes.hpp"
#include "once.hpp"

namespace tessera::py {
namespace {

struct MatrixCoreObject {
    PyObject_HEAD
};

PyType_Slot matrix_core_slots[] = {
    {0, nullptr},
};

PyType_Spec matrix_core_description = {
    "tessera._tessera._MatrixCore", sizeof(MatrixCoreObject), 0, Py_TPFLAGS_DEFAULT, matrix_core_slots,
};

OnceCell matrix_core_cell;

}  // namespace

PyObject* matrix_core_type() {
    return matrix_core_cell.get([] { return create_class(matrix_core_description); });
}

}  // namespace tessera::py
