/*
 * Builds and combines the affine matrices that place a volume relative to a canvas, and inverts
 * them for the renderers. The factories start from the identity and overwrite the few entries they
 * need, so their results can be chained with operator*. Inverse signals failure by value,
 * returning the zero matrix, which DrawLayers detects through IsZero before it draws.
 */
#include <Kit3D/VxrGeometry.h>

VxrMatrix34 VxrMatrix34::Identity() {
  VxrMatrix34 r;
  r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0f;
  return r;
}

VxrMatrix34 VxrMatrix34::Translation(const VxrVector3& t) {
  VxrMatrix34 r = Identity();
  r.m[0][3] = t.x;
  r.m[1][3] = t.y;
  r.m[2][3] = t.z;
  return r;
}

// The angle is in radians, and a positive quarter turn about z takes x to y: c = 0, s = 1, so (1,
// 0, 0) becomes (0, 1, 0).
VxrMatrix34 VxrMatrix34::Rotation(VxrAxis axis, float angle) {
  const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
  const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
  VxrMatrix34 r = Identity();
  int a = 1, b = 2;  // the plane the rotation turns: (a, b) for x, (2, 0) for y, (0, 1) for z
  if (axis == VxrYAxis) a = 2, b = 0;
  if (axis == VxrZAxis) a = 0, b = 1;
  r.m[a][a] = c;
  r.m[a][b] = -s;
  r.m[b][a] = s;
  r.m[b][b] = c;
  return r;
}

VxrMatrix34 VxrMatrix34::Shear(VxrAxis axis, float a, float b) {
  VxrMatrix34 r = Identity();
  const int k = static_cast<int>(axis);
  // The two other axes in cyclic order: for y, i = 2 and j = 0, giving z' = z + a y and x' = x + b
  // y.
  const int i = (k + 1) % 3, j = (k + 2) % 3;
  if (axis == VxrZAxis) {
    r.m[0][2] = a;
    r.m[1][2] = b;
  } else {
    r.m[i][k] = a;
    r.m[j][k] = b;
  }
  return r;
}

VxrMatrix34 VxrMatrix34::operator*(const VxrMatrix34& b) const {
  VxrMatrix34 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      float v = 0.0f;
      for (int k = 0; k < 3; ++k) v += m[i][k] * b.m[k][j];
      // The implied fourth row is (0, 0, 0, 1), so only column 3 picks up this matrix's own
      // translation.
      r.m[i][j] = v + (j == 3 ? m[i][3] : 0.0f);
    }
  }
  return r;
}

VxrVector3 VxrMatrix34::Transform(const VxrVector3& p) const {
  return {m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z + m[0][3],
          m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z + m[1][3],
          m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z + m[2][3]};
}

VxrVector3 VxrMatrix34::TransformVector(const VxrVector3& v) const {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

VxrMatrix34 VxrMatrix34::Inverse() const {
  // Cofactors in double precision, so a well-conditioned float matrix inverts
  // to within float rounding.
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = m[i][j];
  const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
  const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
  const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
  // Only an exactly zero or non-finite determinant is refused; a nearly singular matrix still
  // inverts, with large entries.
  if (det == 0.0 || !std::isfinite(det)) return Zero();
  double inv[3][3];
  inv[0][0] = c00 / det;
  inv[1][0] = c01 / det;
  inv[2][0] = c02 / det;
  inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
  inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
  inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
  inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
  inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
  inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
  VxrMatrix34 r;
  for (int i = 0; i < 3; ++i) {
    double t = 0.0;
    for (int j = 0; j < 3; ++j) {
      r.m[i][j] = static_cast<float>(inv[i][j]);
      // The inverse's translation is -inv t, summed from the unrounded doubles: scale 2 with
      // translation 6 gives scale 0.5 and translation -3.
      t -= inv[i][j] * m[j][3];
    }
    r.m[i][3] = static_cast<float>(t);
  }
  return r;
}

// Negative zero counts as zero, a NaN does not.
bool VxrMatrix34::IsZero() const {
  for (const auto& row : m)
    for (float v : row)
      if (v != 0.0f) return false;
  return true;
}

bool VxrMatrix34::operator==(const VxrMatrix34& o) const {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      if (m[i][j] != o.m[i][j]) return false;
  return true;
}
