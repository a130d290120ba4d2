#pragma once

// Writes HDF5 files for the parameter-loader tests straight through the HDF5 C API, so the
// files do not depend on the reader under test.

#include <hdf5.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_test {

class Hdf5Writer {
public:
    explicit Hdf5Writer(const std::string& path) : file_(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)) {
        if (file_ < 0) throw std::runtime_error("cannot create " + path);
    }
    ~Hdf5Writer() { H5Fclose(file_); }
    Hdf5Writer(const Hdf5Writer&) = delete;
    Hdf5Writer& operator=(const Hdf5Writer&) = delete;

    // A dataset of `type` and shape `dims` (empty: a scalar) at `name`, groups on the way
    // created; `chunked` stores it in deflated chunks.
    void dataset(const std::string& name, hid_t type, const std::vector<hsize_t>& dims, const void* data,
                 bool chunked = false) {
        hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(dims.size()), dims.data(), nullptr);
        hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        H5Pset_create_intermediate_group(lcpl, 1);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        if (chunked) {
            std::vector<hsize_t> chunk(dims.size());
            for (std::size_t i = 0; i < dims.size(); ++i) chunk[i] = dims[i] > 3 ? dims[i] / 3 : (dims[i] ? dims[i] : 1);
            H5Pset_chunk(dcpl, int(chunk.size()), chunk.data());
            H5Pset_deflate(dcpl, 6);
        }
        hid_t set = H5Dcreate2(file_, name.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT);
        herr_t written = set < 0 ? -1 : (data ? H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) : 0);
        if (set >= 0) H5Dclose(set);
        H5Pclose(dcpl);
        H5Pclose(lcpl);
        H5Sclose(space);
        if (written < 0) throw std::runtime_error("cannot write dataset " + name);
    }

    void group(const std::string& name) {
        hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        H5Pset_create_intermediate_group(lcpl, 1);
        hid_t g = H5Gcreate2(file_, name.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
        H5Pclose(lcpl);
        if (g < 0) throw std::runtime_error("cannot create group " + name);
        H5Gclose(g);
    }

    void softLink(const std::string& target, const std::string& name) {
        if (H5Lcreate_soft(target.c_str(), file_, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
            throw std::runtime_error("cannot link " + name);
    }

private:
    hid_t file_;
};

}  // namespace ostrel_test
